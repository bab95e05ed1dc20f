// kavro_sim: the simulator stand-in. Serves KavroBridgeService on a loopback
// port as a scenario file describes, and logs everything it receives.
//
//   kavro_sim [--addr 127.0.0.1] [--port 7789] [--scenario FILE] [--log FILE]
//             [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
//
// With a certificate and key it serves TLS only; with a client CA as well it requires every
// client to present a certificate issued by one of those CAs.
//
// The first line on standard output names the bound port ("... listening on
// ADDRESS:PORT"), so a caller that asked for port 0 can read it. SIGINT or
// SIGTERM ends it cleanly.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "link/tls_files.h"
#include "payload_codec.h"
#include "scenario.h"
#include "sim_server.h"

namespace {

void Usage() {
  std::cerr << "usage: kavro_sim [--addr ADDRESS] [--port PORT] [--scenario FILE] [--log FILE]\n"
               "                 [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]"
            << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  std::string scenario_path;
  std::string log_path;
  std::string cert_path, key_path, client_ca_path;
  long port = 7789;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "kavro_sim: " << arg << " needs a value" << std::endl;
      Usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--addr") {
      address = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        std::cerr << "kavro_sim: --port " << value << " is not a port number" << std::endl;
        return 2;
      }
    } else if (arg == "--scenario") {
      scenario_path = value;
    } else if (arg == "--log") {
      log_path = value;
    } else if (arg == "--tls-cert") {
      cert_path = value;
    } else if (arg == "--tls-key") {
      key_path = value;
    } else if (arg == "--tls-client-ca") {
      client_ca_path = value;
    } else {
      std::cerr << "kavro_sim: unknown option " << arg << std::endl;
      Usage();
      return 2;
    }
  }

  if (cert_path.empty() != key_path.empty() || (!client_ca_path.empty() && cert_path.empty())) {
    std::cerr << "kavro_sim: --tls-cert and --tls-key go together, and --tls-client-ca needs both"
              << std::endl;
    return 2;
  }
  kavro_sim::ServerTls tls;
  if (!cert_path.empty()) {
    PemFile cert, key, client_ca;
    std::string error;
    if (!tls::ReadCertificates(cert_path, "TLS certificate file", &cert, &error) ||
        !tls::ReadPrivateKey(key_path, &key, &error) ||
        !tls::KeyMatchesCertificate(cert, key, &error) ||
        (!client_ca_path.empty() &&
         !tls::ReadCertificates(client_ca_path, "TLS client CA file", &client_ca, &error))) {
      std::cerr << "kavro_sim: " << error << std::endl;
      return 2;
    }
    tls = {cert.pem, key.pem, client_ca.pem};
  }

  auto codec = kavro_sim::MakePayloadCodec();
  kavro_sim::Scenario scenario;
  if (!scenario_path.empty()) {
    std::string error;
    if (!kavro_sim::LoadScenario(scenario_path, *codec, &scenario, &error)) {
      std::cerr << "kavro_sim: " << error << std::endl;
      return 1;
    }
  }
  if (log_path.empty()) log_path = scenario.log_file;
  std::ofstream log_file;
  std::ostream* log = &std::cout;
  if (!log_path.empty()) {
    log_file.open(log_path, std::ios::app);
    if (!log_file) {
      std::cerr << "kavro_sim: cannot write the log file " << log_path << std::endl;
      return 1;
    }
    log = &log_file;
  }

  // Signals are taken by sigwait below, never by a handler in another thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kavro_sim::SimServer server(std::move(scenario), codec.get(), log);
  server.set_keep_records(false);
  std::string error;
  if (!server.Start(address, static_cast<int>(port), &error, &std::cout, tls)) {
    std::cerr << "kavro_sim: " << error << std::endl;
    return 1;
  }

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  std::cout << "kavro_sim stopped (" << strsignal(sig) << ")" << std::endl;
  return 0;
}
