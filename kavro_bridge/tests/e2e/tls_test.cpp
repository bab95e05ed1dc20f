// TLS on the link, between the real stand-in and the bridge binary, with certificates made by
// openssl when the suite starts: links that come up and carry traffic both ways, each way a
// handshake can fail (one clear line on every attempt, a new attempt after it, no poll ever
// served, so no silent fallback to plaintext), and the TLS settings refused at start.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  publishers: [{topic: /sim/chatter, type: std_msgs/String}]
  services: [{name: /sim/trigger, type: std_srvs/Trigger}]
stream:
  - {topic: /sim/chatter, type: std_msgs/String, value: {data: sealed}, count: 0, rate: 10}
)";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A CA and the certificates the cases need, made with openssl in a fresh folder. Keys are
// written readable by their owner alone, as the bridge requires.
class Certificates {
 public:
  Certificates() = default;
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;
  // The keys go with the folder.
  ~Certificates() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Makes them all; false (and `error`) when an openssl run failed.
  bool Make(std::string* error) {
    dir_ = ::testing::TempDir() + "kavro_tls_" + std::to_string(getpid());
    if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "mkdir " + dir_ + ": " + std::strerror(errno);
      return false;
    }
    const std::string address_names = "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    return Ca("ca", "Test CA", error) && Ca("other_ca", "Other CA", error) &&
           Issue("server", "localhost", address_names, "ca", "", error) &&
           Issue("other_name", "other.example", "subjectAltName=DNS:other.example\n", "ca", "",
                 error) &&
           Issue("expired", "localhost", address_names, "ca", "20200101000000Z", error) &&
           Issue("client", "kavro bridge", "extendedKeyUsage=clientAuth\n", "ca", "", error) &&
           Issue("stranger", "kavro bridge", "extendedKeyUsage=clientAuth\n", "other_ca", "",
                 error);
  }

  std::string Pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }

 private:
  bool Run(const std::vector<std::string>& args, std::string* error) {
    std::vector<std::string> argv = {KAVRO_OPENSSL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const RosResult r = RunToEnd(argv, 30s);
    if (r.code != 0) *error = "openssl " + args[0] + " failed:\n" + r.output;
    return r.code == 0;
  }

  bool Ca(const std::string& name, const std::string& common_name, std::string* error) {
    return Run(
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", Key(name), "-out", Pem(name), "-days", "3", "-subj", "/CN=" + common_name},
        error);
  }

  // A certificate for `name` issued by `issuer`, valid for three days from now, or for one day
  // from `expired_since` (a date long past) when that is given.
  bool Issue(const std::string& name, const std::string& common_name, const std::string& extensions,
             const std::string& issuer, const std::string& expired_since, std::string* error) {
    const std::string ext = Path(name + ".ext");
    std::ofstream(ext) << extensions;
    if (!Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              Key(name), "-out", Path(name + ".csr"), "-subj", "/CN=" + common_name},
             error)) {
      return false;
    }
    if (expired_since.empty()) {
      return Run({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Pem(issuer), "-CAkey",
                  Key(issuer), "-set_serial", std::to_string(++serial_), "-days", "3", "-extfile",
                  ext, "-out", Pem(name)},
                 error);
    }
    // `openssl x509` of this release sets no start date; `openssl ca` does.
    const std::string config = Path(name + ".cnf");
    std::ofstream(Path(name + ".index")).flush();
    std::ofstream(Path(name + ".serial")) << std::hex << ++serial_ << "\n";
    std::ofstream(config) << "[ca]\ndefault_ca = issuer\n[issuer]\ndatabase = "
                          << Path(name + ".index") << "\nserial = " << Path(name + ".serial")
                          << "\nnew_certs_dir = " << dir_
                          << "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                          << "[any]\ncommonName = supplied\n";
    return Run({"ca", "-batch", "-config", config, "-cert", Pem(issuer), "-keyfile", Key(issuer),
                "-in", Path(name + ".csr"), "-out", Pem(name), "-notext", "-startdate",
                expired_since, "-enddate", "20200102000000Z", "-extfile", ext},
               error);
  }

  std::string dir_;
  int serial_ = 100;
};

// "%T" in `text` becomes `target`.
std::string WithTarget(std::string text, const std::string& target) {
  const size_t at = text.find("%T");
  if (at != std::string::npos) text.replace(at, 2, target);
  return text;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certificates();
    made_ = certs_->Make(&made_error_);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_) << made_error_;
    scenario_ = WriteTempFile("tls.yaml", kScenario);
  }

  // The stand-in's TLS options: certificate `name` and its key, and with `clients` the CA whose
  // client certificates it requires.
  static std::vector<std::string> Serve(const std::string& name, bool clients = false) {
    std::vector<std::string> args = {"--tls-cert", certs_->Pem(name), "--tls-key",
                                     certs_->Key(name)};
    if (clients) args.insert(args.end(), {"--tls-client-ca", certs_->Pem("ca")});
    return args;
  }
  // The bridge's options for the CA file `ca`, and the client certificate `client` when given.
  static std::vector<std::string> Verify(const std::string& ca, const std::string& client = "") {
    std::vector<std::string> args = {"--tls-ca", certs_->Pem(ca)};
    if (!client.empty()) {
      args.insert(args.end(),
                  {"--tls-cert", certs_->Pem(client), "--tls-key", certs_->Key(client)});
    }
    return args;
  }

  // No key material the bridge or the stand-in read may ever be printed.
  static void ExpectNoSecrets(const std::string& output) {
    EXPECT_EQ(output.find("-----BEGIN"), std::string::npos) << output;
    for (const std::string name : {"ca", "server", "other_name", "expired", "client", "stranger"}) {
      std::istringstream key(ReadAll(certs_->Key(name)));
      std::string line;
      while (std::getline(key, line)) {
        if (line.rfind("-----", 0) == 0 || line.size() < 16) continue;
        EXPECT_EQ(output.find(line), std::string::npos) << "a line of " << name << ".key printed";
      }
    }
  }

  static inline Certificates* certs_ = nullptr;
  static inline bool made_ = false;
  static inline std::string made_error_;
  std::string scenario_;
};

// One stand-in and one bridge, and what must come of them: a link, or the line that follows
// "Connection failed : " on every attempt ("%T" the target).
struct LinkCase {
  std::string name;
  std::vector<std::string> sim;
  std::vector<std::string> bridge;
  std::string failure;  // "": the link comes up
};

TEST_F(TlsTest, LinksComeUpAndCarryTrafficBothWays) {
  const std::vector<LinkCase> cases = {
      {"TLS, certificate for the address", Serve("server"), Verify("ca"), ""},
      {"TLS, certificate for the name given",
       Serve("other_name"),
       {"--tls-ca", certs_->Pem("ca"), "--tls-server-name", "other.example"},
       ""},
      {"mutual TLS", Serve("server", true), Verify("ca", "client"), ""},
      {"mutual TLS, the files as parameters",
       Serve("server", true),
       {"--ros-args", "-p", "tls_ca:=" + certs_->Pem("ca"), "-p",
        "tls_cert:=" + certs_->Pem("client"), "-p", "tls_key:=" + certs_->Key("client")},
       ""},
  };
  // One at a time: the bridges would share their topics on the one DDS domain.
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    ASSERT_TRUE(sim.Start(scenario_, 0, c.sim)) << sim.process.Output();
    std::vector<std::string> args = {"--port", std::to_string(sim.port)};
    args.insert(args.end(), c.bridge.begin(), c.bridge.end());
    std::unique_ptr<Process> bridge = StartBridge(args);
    ASSERT_NE(bridge, nullptr);
    ASSERT_GE(bridge->WaitForLine("[Add Subscriber] topic = /ros/cmd", 30s), 0)
        << bridge->Output() << sim.process.Output();

    ExpectTrafficBothWays(sim, *bridge, "sealed");
    EXPECT_EQ(bridge->Count("Connection failed : "), 0u) << bridge->Output();
    EndBridge(*bridge);
    sim.process.Signal(SIGTERM);
    ASSERT_TRUE(sim.process.WaitExit(10s)) << sim.process.Output();
    ExpectNoSecrets(bridge->Output() + sim.process.Output());
  }
}

// Every way the handshake fails names its reason in the one line of each attempt, and the
// bridge tries again; the stand-in never serves a poll, so no attempt went on in plaintext.
TEST_F(TlsTest, EachFailedHandshakeGivesOneClearLineAndARetry) {
  const std::string failed = "TLS handshake with %T failed: ";
  const std::vector<LinkCase> cases = {
      {"CA that did not issue the certificate", Serve("server"), Verify("other_ca"),
       failed +
           "the simulator's certificate (CN=localhost) is issued by CN=Test CA, not by a CA "
           "in " +
           certs_->Pem("other_ca")},
      {"certificate for another name", Serve("other_name"), Verify("ca"),
       failed + "the simulator's certificate is for other.example, not 127.0.0.1 "
                "(--tls-server-name sets the name to verify)"},
      {"name given that the certificate does not carry",
       Serve("server"),
       {"--tls-ca", certs_->Pem("ca"), "--tls-server-name", "other.example"},
       failed + "the simulator's certificate is for localhost, 127.0.0.1, not other.example"},
      {"expired certificate", Serve("expired"), Verify("ca"),
       failed + "the simulator's certificate (CN=localhost) expired on 2020-01-02 00:00:00Z"},
      {"plaintext server, TLS bridge",
       {},
       Verify("ca"),
       failed + "the simulator does not answer in TLS (a plaintext server?): wrong version number"},
      {"TLS server, plaintext bridge",
       Serve("server"),
       {},
       "%T answers in TLS, and the bridge connects without TLS: pass --tls-ca with the CA of the "
       "simulator's certificate"},
      {"client certificate required, none given", Serve("server", true), Verify("ca"),
       failed + "the simulator requires a client certificate issued by CN=Test CA: pass "
                "--tls-cert and --tls-key"},
      {"client certificate of another CA", Serve("server", true), Verify("ca", "stranger"),
       failed + "the simulator refused the bridge's certificate " + certs_->Pem("stranger") +
           " (issued by CN=Other CA; the simulator accepts certificates issued by CN=Test CA)"},
  };
  // All at once: no link comes up, so no bridge makes a node.
  std::vector<std::unique_ptr<Sim>> sims;
  std::vector<std::unique_ptr<Process>> bridges;
  for (const LinkCase& c : cases) {
    sims.push_back(std::make_unique<Sim>());
    ASSERT_TRUE(sims.back()->Start(scenario_, 0, c.sim)) << c.name << sims.back()->process.Output();
    std::vector<std::string> args = {"--port", std::to_string(sims.back()->port)};
    args.insert(args.end(), c.bridge.begin(), c.bridge.end());
    bridges.push_back(StartBridge(args));
    ASSERT_NE(bridges.back(), nullptr);
  }
  // Each case on its own, so that one failing does not hide the others.
  auto check = [&](size_t i) {
    Process& bridge = *bridges[i];
    Sim& sim = *sims[i];
    const std::string target = "127.0.0.1:" + std::to_string(sim.port);
    const std::string line = "Connection failed : " + WithTarget(cases[i].failure, target);
    auto is_line = [&](const std::string& l) { return l == line; };
    // Two attempts, each with its line.
    const int first = bridge.WaitForLine(is_line, 20s);
    ASSERT_GE(first, 0) << "expected: " << line << "\n" << bridge.Output();
    const int retry = bridge.WaitForLine("Try Connect to " + target, 10s, first);
    ASSERT_GE(retry, 0) << bridge.Output();
    ASSERT_GE(bridge.WaitForLine(is_line, 10s, retry), 0) << bridge.Output();
    EndBridge(bridge);

    // Every failed poll has that line; gRPC's own handshake errors are not repeated.
    const auto lines = bridge.Lines();
    size_t failures = 0, clear = 0;
    for (const auto& l : lines) {
      failures += l.rfind("Connection failed : ", 0) == 0;
      clear += l == line;
    }
    EXPECT_EQ(failures, clear) << bridge.Output();
    EXPECT_EQ(bridge.Count("ssl_transport_security"), 0u) << bridge.Output();
    EXPECT_EQ(bridge.Count("Create Nodes"), 0u) << bridge.Output();
    sim.process.Signal(SIGTERM);
    ASSERT_TRUE(sim.process.WaitExit(10s)) << sim.process.Output();
    EXPECT_EQ(sim.process.Count("connect #"), 0u) << sim.process.Output();
    ExpectNoSecrets(bridge.Output() + sim.process.Output());
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    check(i);
  }
}

// TLS settings that cannot be used end the bridge with status 2 and one line before any link:
// a certificate without its key and the other way round, TLS settings without the CA, a key
// file others may read (as ssh refuses one), files that are missing, hold no PEM or do not
// belong together, whether given as options or as parameters.
TEST_F(TlsTest, SettingsThatCannotBeUsedEndTheBridgeAtStart) {
  // A copy of the client's key that others may read, and a certificate where the key should be.
  const std::string open_key = certs_->Path("open_client.key");
  const std::string not_a_key = certs_->Path("client_pem_as.key");
  for (const auto& [path, source, mode] : {std::tuple{open_key, certs_->Key("client"), 0644},
                                           std::tuple{not_a_key, certs_->Pem("client"), 0600}}) {
    std::ofstream(path) << ReadAll(source);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  const std::string free = std::to_string(FreeLoopbackPort());
  const std::string ca = certs_->Pem("ca");
  const std::string client = certs_->Pem("client");
  struct Refusal {
    std::vector<std::string> args;
    std::string line;  // what the bridge's last line begins with
  };
  const std::vector<Refusal> cases = {
      {{"--tls-ca", ca, "--tls-cert", client},
       "TLS certificate without its key: --tls-cert and --tls-key"},
      {{"--tls-ca", ca, "--tls-key", certs_->Key("client")},
       "TLS key without its certificate: --tls-cert and --tls-key"},
      {{"--tls-cert", client, "--tls-key", certs_->Key("client")}, "TLS settings without --tls-ca"},
      {{"--tls-server-name", "localhost"}, "TLS settings without --tls-ca"},
      {{"--tls-ca", ca, "--tls-cert", client, "--tls-key", open_key},
       "TLS key file " + open_key +
           " is open to group or others (mode 0644); refused, as the key may be known to others: "
           "chmod 600 " +
           open_key},
      {{"--tls-ca", ca, "--ros-args", "-p", "tls_cert:=" + client, "-p", "tls_key:=" + open_key},
       "TLS key file " + open_key + " is open to group or others (mode 0644)"},
      {{"--tls-ca", certs_->Path("missing.pem")},
       "TLS CA file " + certs_->Path("missing.pem") + ": No such file or directory"},
      {{"--tls-ca", certs_->Path("server.ext")},
       "TLS CA file " + certs_->Path("server.ext") + ": holds no PEM certificate"},
      {{"--tls-ca", ca, "--tls-cert", client, "--tls-key", certs_->Key("stranger")},
       "TLS key file " + certs_->Key("stranger") + " does not belong to the certificate in " +
           client},
      {{"--tls-ca", ca, "--tls-cert", client, "--tls-key", not_a_key},
       "TLS key file " + not_a_key + ": not an unencrypted PEM private key"},
      {{"--ros-args", "-p", "tls_ca:=5"},
       "Invalid parameter tls_ca: the CA file's name is a string"},
  };
  std::vector<std::unique_ptr<Process>> bridges;
  for (const Refusal& c : cases) {
    std::vector<std::string> args = {"--port", free};
    args.insert(args.end(), c.args.begin(), c.args.end());
    bridges.push_back(StartBridge(args));
    ASSERT_NE(bridges.back(), nullptr);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    Process& p = *bridges[i];
    int status = 0;
    ASSERT_TRUE(p.WaitExit(20s, &status)) << p.Output();
    p.lines().WaitForEnd(2s);  // the last lines, up to the end of the output
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << p.Output();
    const auto lines = p.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(cases[i].line, 0), 0u) << p.Output();
    EXPECT_EQ(p.Count("GRpcClient "), 0u) << p.Output();
    ExpectNoSecrets(p.Output());
  }
}

}  // namespace
}  // namespace kavro_e2e
