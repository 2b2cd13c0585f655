// Certificates for TLS tests, made at test time with the openssl command
// (independent of the SDK's own generator) in a directory of the test's own:
// a test CA with a server certificate for the loopback addresses, and a
// foreign CA with a server certificate of its own. Nothing here is built
// into any program: the SDK learns the test CA through its environment.
//
//   vesk::testing::TestPki pki;           // throws when openssl fails
//   pki.caCert();                          // PEM file of the test CA
//   pki.serverCert(); pki.serverKey();     // for `openssl s_server`
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vesk::testing {

class TestPki {
 public:
  TestPki() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk_pki_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    makeCa("ca", "Vesk Test Glasses CA");
    makeServer("server", "ca");
    makeCa("foreign_ca", "Foreign CA");
    makeServer("foreign_server", "foreign_ca");
  }
  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path caCert() const { return dir_ / "ca.pem"; }
  std::filesystem::path caKey() const { return dir_ / "ca.key"; }
  std::filesystem::path serverCert() const { return dir_ / "server.pem"; }
  std::filesystem::path serverKey() const { return dir_ / "server.key"; }
  std::filesystem::path foreignCaCert() const { return dir_ / "foreign_ca.pem"; }
  std::filesystem::path foreignServerCert() const { return dir_ / "foreign_server.pem"; }
  std::filesystem::path foreignServerKey() const { return dir_ / "foreign_server.key"; }

  // Another certificate signed by the test CA (or the foreign CA): `san` is
  // an openssl subjectAltName value ("DNS:a.test,IP:127.0.0.1"), `usage` an
  // extendedKeyUsage value. Its key is keyOf(name).
  std::filesystem::path issue(const std::string& name, const std::string& cn, const std::string& san,
                              const std::string& usage = "serverAuth", bool foreign = false) {
    makeLeaf(name, foreign ? "foreign_ca" : "ca", cn, san, usage);
    return dir_ / (name + ".pem");
  }
  std::filesystem::path keyOf(const std::string& name) const { return dir_ / (name + ".key"); }

  // Runs a shell command line; throws with `what` when it fails.
  static void run(const std::string& command, const std::string& what) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("openssl failed: " + what);
    }
  }

 private:
  std::string path(const std::string& name) const { return "'" + (dir_ / name).string() + "'"; }

  void makeCa(const std::string& name, const std::string& cn) {
    run("openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout " + path(name + ".key") + " -out " +
            path(name + ".pem") + " -subj '/CN=" + cn + "'" +
            " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'",
        name);
  }

  void makeServer(const std::string& name, const std::string& ca) {
    makeLeaf(name, ca, "127.0.0.1", "IP:127.0.0.1,IP:::1,DNS:localhost", "serverAuth");
  }

  void makeLeaf(const std::string& name, const std::string& ca, const std::string& cn, const std::string& san,
                const std::string& usage) {
    run("openssl req -newkey rsa:2048 -sha256 -nodes -keyout " + path(name + ".key") + " -out " +
            path(name + ".csr") + " -subj '/CN=" + cn + "'",
        name + " request");
    std::string ext = (dir_ / (name + ".ext")).string();
    // Written directly: run() sends the command's output to /dev/null.
    std::ofstream(ext) << "subjectAltName=" << san << "\nextendedKeyUsage=" << usage << "\n";
    run("openssl x509 -req -sha256 -days 2 -in " + path(name + ".csr") + " -CA " + path(ca + ".pem") + " -CAkey " +
            path(ca + ".key") + " -CAcreateserial -extfile '" + ext + "' -out " + path(name + ".pem"),
        name + " signing");
  }

  std::filesystem::path dir_;
};

} // namespace vesk::testing
