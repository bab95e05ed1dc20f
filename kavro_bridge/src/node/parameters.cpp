/*
 * Stores parameter values in a map by name, where setting a name again replaces its value.
 */
#include "node/parameters.h"

#include <utility>

const ParameterValue* Parameters::Find(const std::string& name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? nullptr : &found->second;
}

void Parameters::Set(const std::string& name, ParameterValue value) {
  values_[name] = std::move(value);
}
