/* A DDS peer that sends malformed std_msgs/String samples under the real type
 * name, then one well-formed sample, on the DDS topic given:
 *
 *   kavro_interop_liar DDS_TOPIC
 *
 * A reader of the real type sees, in order: a length far beyond the sample, a
 * length one byte past its end, a string without its NUL, and finally a valid
 * sample: length 8, bytes 04 00 00 00 'o' 'k' '!' 00, i.e. a 7-byte string.
 * Each body is 12 bytes, so no padding follows that a reader could take for
 * string bytes. Prints "ready", then "sent" once every sample is
 * acknowledged; exits 0, or 2 on a timeout, 3 on a DDS failure. */
#include <stdio.h>
#include <string.h>

#include "interop_dds.h"
#include "liar.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: kavro_interop_liar DDS_TOPIC\n");
    return 3;
  }
  const dds_entity_t participant = kavro_interop_participant();
  if (participant < 0) return 3;
  dds_qos_t* qos = kavro_interop_qos();
  const dds_entity_t topic =
      dds_create_topic(participant, &std_msgs_msg_dds__String__desc, argv[1], NULL, NULL);
  const dds_entity_t writer = dds_create_writer(participant, topic, qos, NULL);
  dds_delete_qos(qos);
  if (writer < 0) {
    fprintf(stderr, "liar: writer failed: %s\n", dds_strretcode(writer));
    return 3;
  }
  printf("ready\n");
  fflush(stdout);

  const dds_time_t end = dds_time() + DDS_SECS(30);
  dds_publication_matched_status_t st;
  do {
    if (dds_get_publication_matched_status(writer, &st) != DDS_RETCODE_OK) return 3;
    if (st.current_count == 0) dds_sleepfor(DDS_MSECS(20));
  } while (st.current_count == 0 && dds_time() < end);
  if (st.current_count == 0) return 2;

  uint8_t no_nul[4] = {'a', 'b', 'c', 'd'};
  uint8_t ok[4] = {'o', 'k', '!', 0};
  struct {
    uint32_t len;
    uint8_t* bytes;
    uint32_t n;
  } samples[] = {
      {0xFFFFFFF0u, ok, 4}, /* huge length */
      {4 + 4 + 1, ok, 4},   /* the length counts one byte more than follows */
      {4 + 4, no_nul, 4},   /* the last byte of the string is not NUL */
      {4 + 4, ok, 4},       /* well formed */
  };
  for (size_t i = 0; i < sizeof samples / sizeof samples[0]; ++i) {
    std_msgs_msg_dds__String_ m;
    memset(&m, 0, sizeof m);
    m.len = samples[i].len;
    m.rest._buffer = samples[i].bytes;
    m.rest._length = m.rest._maximum = samples[i].n;
    const dds_return_t rc = dds_write(writer, &m);
    if (rc != DDS_RETCODE_OK) {
      fprintf(stderr, "liar: write failed: %s\n", dds_strretcode(rc));
      return 3;
    }
  }
  if (dds_wait_for_acks(writer, DDS_SECS(20)) != DDS_RETCODE_OK) return 2;
  printf("sent\n");
  fflush(stdout);
  dds_delete(participant);
  return 0;
}
