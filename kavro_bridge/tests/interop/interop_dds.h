/* Cyclone DDS set-up shared by the interop peer and the interop tests: a
 * participant on the domain ROS_DOMAIN_ID names, kept on loopback. */
#ifndef KAVRO_TESTS_INTEROP_INTEROP_DDS_H_
#define KAVRO_TESTS_INTEROP_INTEROP_DDS_H_

#include <stdlib.h>

#include "dds/dds.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loopback only, discovery included: the loopback interface cannot multicast,
 * so peers find each other by unicast to the well-known ports on 127.0.0.1. */
#define KAVRO_INTEROP_LOOPBACK_CONFIG                                           \
  "<CycloneDDS><Domain id=\"any\">"                                             \
  "<General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>" \
  "<AllowMulticast>false</AllowMulticast></General>"                            \
  "<Discovery><ParticipantIndex>auto</ParticipantIndex>"                        \
  "<MaxAutoParticipantIndex>48</MaxAutoParticipantIndex>"                       \
  "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"                    \
  "</Domain></CycloneDDS>"

/* Returns a participant (> 0) or a negative DDS return code. */
static inline dds_entity_t kavro_interop_participant(void) {
  const char* env = getenv("ROS_DOMAIN_ID");
  const dds_domainid_t domain = env && *env ? (dds_domainid_t)atoi(env) : 0;
  const dds_entity_t d = dds_create_domain(domain, KAVRO_INTEROP_LOOPBACK_CONFIG);
  if (d < 0 && d != DDS_RETCODE_PRECONDITION_NOT_MET) return d;
  return dds_create_participant(domain, NULL, NULL);
}

/* Reliable, keep-all, volatile: what a ROS 2 default profile matches against. */
static inline dds_qos_t* kavro_interop_qos(void) {
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  dds_qset_writer_data_lifecycle(qos, false);
  return qos;
}

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_TESTS_INTEROP_INTEROP_DDS_H_ */
