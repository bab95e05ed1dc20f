/* A ROS 2 peer written on Cyclone DDS's C API alone, with types compiled by
 * idlc: it shares no code with the rcl layer. It publishes, reads, serves or
 * calls with seeded contents (pattern.h) and checks every field it receives.
 *
 *   kavro_interop_peer pub-string  DDS_TOPIC FIRST_SEED COUNT
 *   kavro_interop_peer pub-image   DDS_TOPIC FIRST_SEED COUNT WIDTH HEIGHT
 *   kavro_interop_peer sub-string  DDS_TOPIC COUNT
 *   kavro_interop_peer sub-image   DDS_TOPIC COUNT WIDTH HEIGHT
 *   kavro_interop_peer serve-setbool SERVICE COUNT   (DDS topics rq/SERVICERequest,
 * rr/SERVICEReply) kavro_interop_peer call-setbool  SERVICE COUNT
 *
 * Prints "ready" once its endpoints exist ("matched" too, sub-string and sub-image,
 * once its reader has met the writer) and "ok SEED" per checked sample;
 * the echo roles write back every sample they take, unchecked, until SECONDS
 * have passed (the benchmark's far end). Exits 0 when done, 1 on a mismatch, 2 on a timeout, 3 on a
 * DDS failure. Every wait is bounded; the domain comes from ROS_DOMAIN_ID, traffic stays on
 * loopback. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "interop.h"
#include "interop_dds.h"
#include "pattern.h"

/* Bounds each phase separately: meeting the other side, receiving, and waiting for
   acknowledgements. A subscriber can thus spend up to 30 s on matching and then another 30 s on
   all its samples together, not on each one. The echo roles replace the receiving bound with their
   own SECONDS argument. */
#define PEER_TIMEOUT DDS_SECS(30)

/* Set once by main before a role runs. The helpers below create their endpoints under it, so
   deleting it at the end of main is the only clean-up the roles' topics, readers and writers get. */
static dds_entity_t g_participant;

/* Reports on stderr, which keeps stdout for the progress lines, and returns the exit code so that
   a role can end with `return fail(...)`. */
static int fail(const char* what, dds_return_t rc) {
  fprintf(stderr, "peer: %s failed: %s\n", what, dds_strretcode(rc));
  return 3;
}

/* A failed topic is not checked here: its negative handle makes the reader or writer creation fail
   in turn, and the roles test that final handle. */
static dds_entity_t make_topic(const dds_topic_descriptor_t* desc, const char* name) {
  return dds_create_topic(g_participant, desc, name, NULL, NULL);
}

static dds_entity_t make_writer(dds_entity_t topic) {
  dds_qos_t* qos = kavro_interop_qos();
  /* Large samples on a loaded machine can take a while to be acknowledged. */
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
  const dds_entity_t w = dds_create_writer(g_participant, topic, qos, NULL);
  /* The writer keeps its own copy of the settings, so the qos object is released whether or not
     creation succeeded. */
  dds_delete_qos(qos);
  return w;
}

static dds_entity_t make_reader(dds_entity_t topic) {
  dds_qos_t* qos = kavro_interop_qos();
  const dds_entity_t r = dds_create_reader(g_participant, topic, qos, NULL);
  dds_delete_qos(qos);
  return r;
}

static void ready(void) {
  printf("ready\n");
  /* Into a pipe, stdout is block-buffered; without the flush a process waiting for this line would
     not see it until much later. */
  fflush(stdout);
}

/* Waits until `writer` has a matched reader (or `reader` a matched writer). */
static int wait_matched(dds_entity_t entity, int is_writer) {
  const dds_time_t end = dds_time() + PEER_TIMEOUT;
  while (dds_time() < end) {
    /* Starts at zero on each pass, so a failed status query counts as "no match yet" and the loop
       keeps polling until the deadline. */
    uint32_t count = 0;
    if (is_writer) {
      dds_publication_matched_status_t s;
      if (dds_get_publication_matched_status(entity, &s) == DDS_RETCODE_OK) count = s.current_count;
    } else {
      dds_subscription_matched_status_t s;
      if (dds_get_subscription_matched_status(entity, &s) == DDS_RETCODE_OK)
        count = s.current_count;
    }
    if (count > 0) return 1;
    dds_sleepfor(DDS_MSECS(20));
  }
  return 0;
}

/* Takes one valid sample into `sample`, waiting until `end`. 1 on success. */
static int take_one(dds_entity_t reader, void* sample, dds_time_t end) {
  const dds_entity_t ws = dds_create_waitset(g_participant);
  const dds_entity_t rc = dds_create_readcondition(reader, DDS_ANY_STATE);
  dds_waitset_attach(ws, rc, 0);
  int got = 0;
  /* Takes before it waits, so a sample that is already queued is returned at once. A sample
     without valid data, such as a disposal notice, is dropped and the next take follows
     immediately; only an empty or failed take blocks on the waitset. Once `end` has passed nothing
     more is taken, even if samples are queued. */
  while (!got && dds_time() < end) {
    void* samples[1] = {sample};
    dds_sample_info_t info;
    const dds_return_t n = dds_take(reader, samples, &info, 1, 1);
    if (n == 1 && info.valid_data) {
      got = 1;
    } else if (n <= 0) {
      dds_waitset_wait_until(ws, NULL, 0, end);
    }
  }
  dds_delete(rc);
  dds_delete(ws);
  return got;
}

/* A successful dds_write does not mean that a reader has the sample, so the publishing and serving
   roles come through here before main deletes the participant. */
static int finish_writes(dds_entity_t writer) {
  const dds_return_t rc = dds_wait_for_acks(writer, PEER_TIMEOUT);
  if (rc != DDS_RETCODE_OK) return fail("wait for acknowledgements", rc);
  return 0;
}

static int pub_string(const char* topic_name, uint32_t first, uint32_t count) {
  const dds_entity_t w = make_writer(make_topic(&std_msgs_msg_dds__String__desc, topic_name));
  if (w < 0) return fail("string writer", w);
  ready();
  /* The endpoints are volatile, so samples written before a reader has matched would not reach it. */
  if (!wait_matched(w, 1)) return 2;
  char text[KAVRO_INTEROP_STRING_MAX];
  for (uint32_t i = 0; i < count; ++i) {
    kavro_interop_string(first + i, text);
    /* The sample only borrows `text`. dds_write serialises it before returning, which lets the
       next round overwrite the same buffer. With FIRST_SEED 7 and COUNT 3 the payloads start with
       seed=7;, seed=8; and seed=9;. */
    std_msgs_msg_dds__String_ m = {text};
    const dds_return_t rc = dds_write(w, &m);
    if (rc != DDS_RETCODE_OK) return fail("write", rc);
  }
  return finish_writes(w);
}

static int pub_image(const char* topic_name, uint32_t first, uint32_t count, uint32_t width,
                     uint32_t height) {
  const dds_entity_t w = make_writer(make_topic(&sensor_msgs_msg_dds__Image__desc, topic_name));
  if (w < 0) return fail("image writer", w);
  /* The cast comes first so that the whole product is computed in size_t. A 1920x1080 frame gives
     1920 * 3 * 1080 = 6220800 bytes. */
  const size_t n = (size_t)width * 3u * height;
  /* malloc(0) may return NULL, which would look like a failed allocation for an empty image;
     asking for one byte avoids that. */
  uint8_t* pixels = malloc(n ? n : 1);
  if (!pixels) return 3;
  ready();
  if (!wait_matched(w, 1)) {
    free(pixels);
    return 2;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t seed = first + i;
    kavro_interop_image_meta meta = kavro_interop_image(seed, width, height);
    for (size_t k = 0; k < n; ++k) pixels[k] = kavro_interop_pixel(seed, k);
    sensor_msgs_msg_dds__Image_ m;
    memset(&m, 0, sizeof m);
    m.header.stamp.sec = meta.sec;
    m.header.stamp.nanosec = meta.nanosec;
    /* Points into `meta`, which therefore has to live until dds_write returns. The sample owns
       none of its strings or pixels and must not be passed to the generated free function. */
    m.header.frame_id = meta.frame_id;
    m.height = meta.height;
    m.width = meta.width;
    m.encoding = (char*)meta.encoding;
    m.is_bigendian = meta.is_bigendian;
    m.step = meta.step;
    m.data._buffer = pixels;
    m.data._length = m.data._maximum = (uint32_t)n;
    const dds_return_t rc = dds_write(w, &m);
    if (rc != DDS_RETCODE_OK) {
      free(pixels);
      return fail("write", rc);
    }
  }
  free(pixels);
  return finish_writes(w);
}

static int check_string(const char* data) {
  unsigned seed = 0;
  /* Only the number is taken from the text; the full payload is then rebuilt from it and compared,
     which also catches a missing semicolon or a truncated tail. */
  if (!data || sscanf(data, "seed=%u;", &seed) != 1) {
    fprintf(stderr, "peer: mismatch: string without a seed\n");
    return 1;
  }
  /* The longest payload is 5 characters of "seed=", 10 digits, a semicolon and 255 byte values,
     271 in all plus the NUL, so it fits in the 300 bytes. */
  char expected[KAVRO_INTEROP_STRING_MAX];
  kavro_interop_string(seed, expected);
  if (strcmp(data, expected) != 0) {
    /* The scan for the first difference also stops at the end of either string, so for a truncated
       payload it reports the length received. */
    size_t at = 0;
    while (data[at] && data[at] == expected[at]) ++at;
    fprintf(stderr, "peer: mismatch: string seed %u differs at byte %zu\n", seed, at);
    return 1;
  }
  printf("ok %u\n", seed);
  fflush(stdout);
  return 0;
}

static int sub_string(const char* topic_name, uint32_t count) {
  const dds_entity_t r = make_reader(make_topic(&std_msgs_msg_dds__String__desc, topic_name));
  if (r < 0) return fail("string reader", r);
  ready();
  /* A volatile reader gets what is written after it matched the writer: "matched" tells the
   * writer's side when (its own match can come first, as it does with Fast DDS). */
  if (!wait_matched(r, 0)) return 2;
  printf("matched\n");
  fflush(stdout);
  const dds_time_t end = dds_time() + PEER_TIMEOUT;
  for (uint32_t i = 0; i < count; ++i) {
    /* The NULL pointer makes the take allocate the string. The struct itself is on the stack, so
       only its contents are freed, after the check has finished reading them. */
    std_msgs_msg_dds__String_ m = {NULL};
    if (!take_one(r, &m, end)) return 2;
    const int bad = check_string(m.data);
    std_msgs_msg_dds__String__free(&m, DDS_FREE_CONTENTS);
    if (bad) return bad;
  }
  return 0;
}

static int check_image(const sensor_msgs_msg_dds__Image_* m, uint32_t width, uint32_t height) {
  /* The seed is recovered from the stamp's nanoseconds, then every field is compared. */
  const uint32_t seed = 999999999u - m->header.stamp.nanosec;
  /* Nanoseconds of 999999978 give seed 21, hence sec -(21 * 3 + 1) = -64, frame_id "camera_21" and
     is_bigendian 1. Width and height come from the command line, not from the sample. */
  const kavro_interop_image_meta e = kavro_interop_image(seed, width, height);
  /* Holds the first field that differs. The data length is part of this chain, so the pixel
     comparison below runs only on a buffer of the expected size. */
  const char* field = NULL;
  if (m->width != e.width || m->height != e.height)
    field = "width/height";
  else if (m->header.stamp.sec != e.sec)
    field = "header.stamp.sec";
  else if (!m->header.frame_id || strcmp(m->header.frame_id, e.frame_id) != 0)
    field = "header.frame_id";
  else if (!m->encoding || strcmp(m->encoding, e.encoding) != 0)
    field = "encoding";
  else if (m->is_bigendian != e.is_bigendian)
    field = "is_bigendian";
  else if (m->step != e.step)
    field = "step";
  else if (m->data._length != (size_t)e.step * e.height)
    field = "data length";
  if (field) {
    fprintf(stderr, "peer: mismatch: image seed %u field %s\n", (unsigned)seed, field);
    return 1;
  }
  const size_t at = kavro_interop_pixels_check(seed, m->data._buffer, m->data._length);
  if (at != m->data._length) {
    fprintf(stderr, "peer: mismatch: image seed %u pixel byte %zu\n", (unsigned)seed, at);
    return 1;
  }
  printf("ok %u\n", (unsigned)seed);
  fflush(stdout);
  return 0;
}

static int sub_image(const char* topic_name, uint32_t count, uint32_t width, uint32_t height) {
  const dds_entity_t r = make_reader(make_topic(&sensor_msgs_msg_dds__Image__desc, topic_name));
  if (r < 0) return fail("image reader", r);
  ready();
  if (!wait_matched(r, 0)) return 2; /* as sub-string */
  printf("matched\n");
  fflush(stdout);
  const dds_time_t end = dds_time() + PEER_TIMEOUT;
  for (uint32_t i = 0; i < count; ++i) {
    sensor_msgs_msg_dds__Image_ m;
    /* The take fills in the strings and the pixel sequence, so their pointers and lengths must
       start at zero rather than as stack garbage. */
    memset(&m, 0, sizeof m);
    if (!take_one(r, &m, end)) return 2;
    const int bad = check_image(&m, width, height);
    sensor_msgs_msg_dds__Image__free(&m, DDS_FREE_CONTENTS);
    if (bad) return bad;
  }
  return 0;
}

/* Builds the names ROS 2 uses for a service: "kavro_interop/set_flag" becomes
   rq/kavro_interop/set_flagRequest and rr/kavro_interop/set_flagReply. `n` is the size of both
   buffers, so they must be equally large. */
static void service_topics(const char* service, char* rq, char* rr, size_t n) {
  snprintf(rq, n, "rq/%sRequest", service);
  snprintf(rr, n, "rr/%sReply", service);
}

static int serve_setbool(const char* service, uint32_t count) {
  char rq[256], rr[256];
  service_topics(service, rq, rr, sizeof rq);
  const dds_entity_t r = make_reader(make_topic(&std_srvs_srv_dds__SetBool_Request__desc, rq));
  const dds_entity_t w = make_writer(make_topic(&std_srvs_srv_dds__SetBool_Response__desc, rr));
  if (r < 0 || w < 0) return fail("service endpoints", r < 0 ? r : w);
  ready();
  const dds_time_t end = dds_time() + PEER_TIMEOUT;
  for (uint32_t i = 0; i < count; ++i) {
    /* Has no pointer members, so it needs neither zeroing before the take nor freeing afterwards. */
    std_srvs_srv_dds__SetBool_Request_ req;
    if (!take_one(r, &req, end)) return 2;
    char text[64];
    kavro_interop_setbool_message(req.data, req.sequence_number, text, sizeof text);
    /* The client's guid and sequence number go back unchanged, since the caller recognises its
       reply by them. Request #5 with data true is answered with success false and "set true #5". */
    std_srvs_srv_dds__SetBool_Response_ rep = {req.client_guid, req.sequence_number,
                                               kavro_interop_setbool_success(req.data), text};
    const dds_return_t rc = dds_write(w, &rep);
    if (rc != DDS_RETCODE_OK) return fail("reply", rc);
    printf("ok %" PRId64 "\n", req.sequence_number);
    fflush(stdout);
  }
  return finish_writes(w);
}

static int call_setbool(const char* service, uint32_t count) {
  char rq[256], rr[256];
  service_topics(service, rq, rr, sizeof rq);
  const dds_entity_t w = make_writer(make_topic(&std_srvs_srv_dds__SetBool_Request__desc, rq));
  const dds_entity_t r = make_reader(make_topic(&std_srvs_srv_dds__SetBool_Response__desc, rr));
  if (r < 0 || w < 0) return fail("client endpoints", r < 0 ? r : w);
  dds_instance_handle_t guid = 0;
  /* The request writer's instance handle serves as the client identity that each request carries
     and each reply must return. */
  if (dds_get_instance_handle(w, &guid) != DDS_RETCODE_OK) return 3;
  ready();
  /* Both directions must be matched before the first request: with only the request path up, the
     service could answer before this reader would receive the reply. */
  if (!wait_matched(w, 1) || !wait_matched(r, 0)) return 2;
  const dds_time_t end = dds_time() + PEER_TIMEOUT;
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t seq = (int64_t)i + 1;
    /* Data alternates starting with true, so call 1 expects success false with "set true #1" and
       call 2 expects success true with "set false #2". */
    const bool data = (i % 2) == 0;
    std_srvs_srv_dds__SetBool_Request_ req = {guid, seq, data};
    const dds_return_t rc = dds_write(w, &req);
    if (rc != DDS_RETCODE_OK) return fail("request", rc);
    for (;;) {
      std_srvs_srv_dds__SetBool_Response_ rep;
      memset(&rep, 0, sizeof rep);
      if (!take_one(r, &rep, end)) return 2;
      /* Ownership and contents are both judged before the free below, because the comparison reads
         rep.message. A foreign reply is then skipped without counting as a mismatch, while the
         shared deadline keeps running. */
      const int mine = rep.client_guid == guid && rep.sequence_number == seq;
      char text[64];
      kavro_interop_setbool_message(data, seq, text, sizeof text);
      const int good = rep.success == (kavro_interop_setbool_success(data) != 0) && rep.message &&
                       strcmp(rep.message, text) == 0;
      std_srvs_srv_dds__SetBool_Response__free(&rep, DDS_FREE_CONTENTS);
      if (!mine) continue; /* another client's reply */
      if (!good) {
        fprintf(stderr, "peer: mismatch: reply to #%" PRId64 "\n", seq);
        return 1;
      }
      printf("ok %" PRId64 "\n", seq);
      fflush(stdout);
      break;
    }
  }
  return 0;
}

/* Takes every sample of IN and writes it unchanged to OUT until the time is up. */
static int echo(const dds_topic_descriptor_t* desc, const char* in, const char* out, int seconds) {
  const dds_entity_t r = make_reader(make_topic(desc, in));
  const dds_entity_t w = make_writer(make_topic(desc, out));
  if (r < 0 || w < 0) return fail("echo endpoints", r < 0 ? r : w);
  /* One heap sample, sized from the descriptor so that any type works, is reused for every take.
     DDS_FREE_ALL at the end releases its contents and the block itself. */
  void* sample = dds_alloc(desc->m_size);
  if (!sample) return 3;
  ready();
  const dds_time_t end = dds_time() + DDS_SECS(seconds);
  int rc = 0;
  while (dds_time() < end) {
    /* Running out of time is the normal end here, so rc stays 0; only a failed write changes it. */
    if (!take_one(r, sample, end)) break;
    const dds_return_t wr = dds_write(w, sample);
    if (wr != DDS_RETCODE_OK) {
      rc = fail("echo write", wr);
      break;
    }
  }
  dds_sample_free(sample, desc, DDS_FREE_ALL);
  return rc;
}

int main(int argc, char** argv) {
  /* Guarantees that argv[3] exists for every role below. */
  if (argc < 4) {
    fprintf(stderr, "usage: kavro_interop_peer ROLE NAME ARGS... (see peer.c)\n");
    return 3;
  }
  g_participant = kavro_interop_participant();
  if (g_participant < 0) return fail("participant", g_participant);
  const char* role = argv[1];
  const char* name = argv[2];
  /* Stays 3 when no role matches, so an unknown role or a wrong argument count exits like a DDS
     failure. */
  int rc = 3;
  if (strcmp(role, "pub-string") == 0 && argc == 5) {
    rc = pub_string(name, (uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]));
  } else if (strcmp(role, "pub-image") == 0 && argc == 7) {
    rc = pub_image(name, (uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]), (uint32_t)atoi(argv[5]),
                   (uint32_t)atoi(argv[6]));
  } else if (strcmp(role, "sub-string") == 0) {
    rc = sub_string(name, (uint32_t)atoi(argv[3]));
  } else if (strcmp(role, "sub-image") == 0 && argc == 6) {
    rc = sub_image(name, (uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]), (uint32_t)atoi(argv[5]));
  } else if (strcmp(role, "serve-setbool") == 0) {
    rc = serve_setbool(name, (uint32_t)atoi(argv[3]));
  } else if (strcmp(role, "call-setbool") == 0) {
    rc = call_setbool(name, (uint32_t)atoi(argv[3]));
  } else if (strcmp(role, "echo-string") == 0 && argc == 5) {
    rc = echo(&std_msgs_msg_dds__String__desc, name, argv[3], atoi(argv[4]));
  } else if (strcmp(role, "echo-image") == 0 && argc == 5) {
    rc = echo(&sensor_msgs_msg_dds__Image__desc, name, argv[3], atoi(argv[4]));
  } else {
    fprintf(stderr, "peer: unknown role or argument count: %s\n", role);
  }
  /* Reached after every role, failed ones included, and deletes all entities created under the
     participant. */
  dds_delete(g_participant);
  return rc;
}
