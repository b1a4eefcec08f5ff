/*
 * Stands up a throw-away HTTPS release host from command-line tools: openssl makes the
 * certificates, gpg signs the checksum lists, and a Python child process does the serving. This
 * side and the child meet in the folder under root_: publish, serve, misbehave and behave write
 * files there, and requests reads a log back from it. The constructor has to finish before an
 * address can be formed, because the port comes from the child. Signing keys and built zip
 * applications are kept in function-local statics, so one process makes them once and its servers
 * share them.
 */
#include "tests/support/release_server.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/net/digest.h"

namespace zarnel::testing {
namespace {

// The scripts are found beside this source file through __FILE__, so the path the compiler was
// given must still resolve when the tests run.
std::string supportScript(const char* name) {
  return (std::filesystem::path(__FILE__).parent_path() / name).string();
}

// Whole files only: the server may read one at any moment.
void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary name lies in the target's own folder, so the rename stays on one file system and
  // swaps the file in a single step.
  std::string temporary = path + ".new";
  {
    // The inner block ends the stream's life before the rename, so buffered bytes go out under the
    // temporary name.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  std::filesystem::rename(temporary, path);
}

// A file that cannot be opened gives an empty string, not an error; requests() therefore returns
// an empty list while there is no log.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Turns a non-zero exit into an exception. The message reads argv[1], so a command needs at least
// one argument.
void run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  if (runTool(argv, output) != 0) throw std::runtime_error("failed: " + argv.front() + " " + argv[1]);
}

}  // namespace

TestSigningKey::TestSigningKey(const std::string& name) {
  const std::string& home = home_.path();
  // Loopback pinentry takes the passphrase from the command line, so gpg can run in batch mode
  // without a prompt.
  run({"/usr/bin/gpg", "--homedir", home, "--batch", "--quiet", "--pinentry-mode", "loopback",
       "--passphrase", "", "--quick-gen-key", name + " <release@example.test>", "ed25519", "sign",
       "never"});
  // The home folder holds this one key, so an export that names no key yields it alone.
  run({"/usr/bin/gpg", "--homedir", home, "--batch", "--export"}, &publicKey_);
  std::string listing;
  run({"/usr/bin/gpg", "--homedir", home, "--batch", "--with-colons", "--list-keys"}, &listing);
  size_t fpr = listing.find("\nfpr:");
  if (fpr == std::string::npos) throw std::runtime_error("no fingerprint");
  // The fields before the fingerprint are empty, so skipping colons lands on it: in
  // "\nfpr:::::::::ABCD" fpr + 5 is the second colon and start is the A. The fingerprint of a
  // version 4 key is 40 hexadecimal digits.
  size_t start = listing.find_first_not_of(':', fpr + 5);
  fingerprint_ = listing.substr(start, 40);
}

// Runs while home_ still exists, since members are destroyed after this body. It uses runTool, not
// run, so a failing exit status does not throw out of the destructor.
TestSigningKey::~TestSigningKey() {
  runTool({"/usr/bin/gpgconf", "--homedir", home_.path(), "--kill", "gpg-agent"});
}

// Data and signature pass through two fixed file names in home_, so calls on the same key must not
// overlap.
std::string TestSigningKey::sign(const std::string& data) const {
  std::string input = home_.path() + "/to-sign";
  std::string output = input + ".sig";
  // In batch mode gpg refuses to overwrite its output file, so an earlier signature has to go
  // first.
  std::filesystem::remove(output);
  writeFile(input, data);
  run({"/usr/bin/gpg", "--homedir", home_.path(), "--batch", "--quiet", "--pinentry-mode",
       "loopback", "--passphrase", "", "--detach-sign", "--output", output, input});
  return readFile(output);
}

// The lock is held during the build, so a second caller waits and then finds the entry. The
// returned reference stays valid because map entries do not move and nothing erases them.
const std::string& zipappYtDlp(const std::string& version) {
  static std::mutex mu;
  static std::map<std::string, std::string> built;
  std::lock_guard<std::mutex> lock(mu);
  auto it = built.find(version);
  if (it != built.end()) return it->second;
  // The versions the tests use are built together: compiling the package is
  // the slow part, and it is done once.
  std::vector<std::string> versions = {"2099.01.01", "2099.01.02", "2099.01.03"};
  // A version outside the list is built alone: a first call for 2099.01.02 fills three entries,
  // one for 2100.01.01 only its own.
  if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
    versions = {version};
  }
  TemporaryFolder folder;
  std::vector<std::string> command = {"/usr/bin/python3", supportScript("make_yt_dlp_zipapp.py"),
                                      folder.path()};
  command.insert(command.end(), versions.begin(), versions.end());
  run(command);
  for (const std::string& made : versions) {
    built.emplace(made, readFile(folder.path() + "/yt-dlp-" + made));
  }
  return built.at(version);
}

// The order counts: the certificates and the behaviour file must exist before the child is started
// with their paths.
ReleaseServer::ReleaseServer() : root_(folder_.path() + "/root") {
  std::filesystem::create_directories(root_);
  // A certificate authority that exists for this server alone.
  const std::string dir = folder_.path();
  caFile_ = dir + "/ca.pem";
  writeFile(dir + "/server.ext",
            "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/ca.key", "-out", caFile_,
       "-days", "2", "-subj", "/CN=Zarnel Test Release CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj",
       "/CN=127.0.0.1"});
  run({"/usr/bin/openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", caFile_, "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
       dir + "/server.ext"});
  writeFile(root_ + "/.behaviour.json", behaviour_);
  process_ = Subprocess::launch({"/usr/bin/python3",
                                 {supportScript("release_server.py"), root_, dir + "/server.pem",
                                  dir + "/server.key"},
                                 OutputTarget::pipe(), OutputTarget::null()});
  // Waits for the child's first line, which is its port. If the child exits without printing one,
  // the loop ends and stoi throws on the empty line.
  std::string line;
  char c;
  while (process_->read(&c, 1) == 1 && c != '\n') line += c;
  port_ = static_cast<uint16_t>(std::stoi(line));
}

ReleaseServer::~ReleaseServer() { stop(); }

// process_ stays set, so after an explicit stop the destructor calls terminateAndWait again on a
// child that has already ended.
void ReleaseServer::stop() {
  if (process_) process_->terminateAndWait(std::chrono::seconds(5));
}

std::string ReleaseServer::releaseURL() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/releases/latest";
}

const TestSigningKey& ReleaseServer::key() const {
  static TestSigningKey key("Zarnel Test Release Key");
  return key;
}

const TestSigningKey& ReleaseServer::strangerKey() const {
  static TestSigningKey key("Somebody Else");
  return key;
}

std::string ReleaseServer::assetPath(const std::string& version, const std::string& name) {
  return "/download/" + version + "/" + name;
}

void ReleaseServer::publish(const Release& release) {
  std::string base = "https://127.0.0.1:" + std::to_string(port_);
  // Lines have sha256sum's form: hash, two spaces, name. The list is signed as it stands, so a
  // listedHash that does not fit the file still comes with a valid signature.
  std::string list = release.listedHash.value_or(sha256Hex(release.ytDlp)) + "  yt-dlp\n" +
                     std::string(64, '0') + "  yt-dlp.exe\n";
  nlohmann::json assets = nlohmann::json::array();
  auto add = [&](const std::string& name, const std::string& bytes) {
    writeFile(root_ + assetPath(release.version, name), bytes);
    assets.push_back({{"name", name}, {"browser_download_url", base + assetPath(release.version, name)}});
  };
  add("yt-dlp", release.ytDlp);
  add("SHA2-256SUMS", list);
  if (release.signature) {
    add("SHA2-256SUMS.sig", (release.signer ? *release.signer : key()).sign(list));
  }
  // Written after the assets, so a client that sees the new version can already fetch the files it
  // names.
  nlohmann::json document = {{"tag_name", release.version}, {"draft", false}, {"assets", assets}};
  writeFile(root_ + "/releases/latest", document.dump());
}

// path must begin with a slash, as it is joined directly to both root_ and the port.
std::string ReleaseServer::serve(const std::string& path, const std::string& bytes) {
  writeFile(root_ + path, bytes);
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseServer::misbehave(const std::string& path, const std::string& behaviour) {
  nlohmann::json all = nlohmann::json::parse(behaviour_);
  // Digits alone are stored as a JSON number, anything else as a string: "503" becomes 503,
  // "stall" stays text. Entries for other paths are kept, and naming a path again replaces its
  // entry.
  if (!behaviour.empty() && behaviour.find_first_not_of("0123456789") == std::string::npos) {
    all[path] = std::stoi(behaviour);
  } else {
    all[path] = behaviour;
  }
  behaviour_ = all.dump();
  writeFile(root_ + "/.behaviour.json", behaviour_);
}

void ReleaseServer::behave() {
  behaviour_ = "{}";
  writeFile(root_ + "/.behaviour.json", behaviour_);
}

std::vector<std::string> ReleaseServer::requests() const {
  std::vector<std::string> out;
  std::istringstream in(readFile(root_ + "/.requests"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace zarnel::testing
