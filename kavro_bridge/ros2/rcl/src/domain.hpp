#pragma once
// The DDS domains of this layer's contexts.
#include <cstddef>

namespace kavro_rcl {

// Takes a reference to DDS domain `id`, creating it with the loopback configuration when
// `localhost_only` and nobody in the process holds it yet. False, with the rcl error set, when
// Cyclone DDS refuses the configuration. Thread-safe.
bool acquire_domain(size_t id, bool localhost_only);
// Drops a reference acquire_domain took; the last one deletes a domain this layer created.
void release_domain(size_t id);

}  // namespace kavro_rcl
