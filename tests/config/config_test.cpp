/*
 * Tests the agent's configuration from its default values through validation, loading and saving
 * to the derived WebSocket address. Validation is driven by tables whose expected value is the
 * exact error text, with an empty string for success. The file tests work in a temporary directory
 * and point ProgramData at it, so default paths do not depend on the machine. That variable
 * belongs to the whole process and is read when defaults are built, so it has to be set before
 * Default, Valid or Load is called.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/fs.h"

namespace edge::config {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a local
  // string. The pointer it returns leads into that buffer, and the assignment copies the name
  // before the buffer goes away.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Only joins names and creates nothing on disk, so tests can also use it for paths that must not
  // exist yet.
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The stream is a temporary that closes at the end of the statement, so the text has reached the
// file before the caller goes on to Load it. Existing content is replaced. Binary mode keeps the
// bytes as given, which the byte-order-mark cases need. The parent directory has to exist.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets ProgramData for the test's lifetime, restoring the old value afterwards.
class ScopedProgramData {
 public:
  // The old value is copied into a string at once, because the pointer from getenv may stop being
  // valid when the variable is changed. A null value removes the variable, while "" sets it to
  // empty; these are two distinct states.
  explicit ScopedProgramData(const char* value) {
    if (const char* old = std::getenv("ProgramData")) old_ = old;
    if (value != nullptr) {
      ::setenv("ProgramData", value, 1);
    } else {
      ::unsetenv("ProgramData");
    }
  }
  // Puts back exactly the earlier state, including "not set". Nested instances have to end in
  // reverse order, or an outer value would be restored too early.
  ~ScopedProgramData() {
    if (old_) {
      ::setenv("ProgramData", old_->c_str(), 1);
    } else {
      ::unsetenv("ProgramData");
    }
  }

 private:
  // Holds no value when the variable was unset, which differs from holding an empty string.
  std::optional<std::string> old_;
};

// DataDir comes from Default, so it depends on ProgramData at the moment of the call.
Config Valid() {
  Config c = Default();
  c.ServerURL = "https://cloud.example.com";
  return c;
}

// Maps success to "", so one string comparison covers both outcomes and a mismatch prints the
// message.
std::string ErrorText(const Result<void>& r) { return r ? "" : r.error().message(); }

std::string LoadError(const std::string& path) {
  auto r = Load(path);
  return r ? "" : r.error().message();
}

TEST(DefaultLocations, ComeFromProgramData) {
  {
    ScopedProgramData pd("/srv/pd");
    EXPECT_EQ(programData(), "/srv/pd");
    EXPECT_EQ(DefaultPath(), "/srv/pd/QuorvaneEdgeAgent/config.json");
    EXPECT_EQ(DefaultDataDir(), "/srv/pd/QuorvaneEdgeAgent/data");
  }
  {
    ScopedProgramData pd("/srv//pd/");  // the joined result is cleaned
    EXPECT_EQ(DefaultPath(), "/srv/pd/QuorvaneEdgeAgent/config.json");
  }
  // The cast gives both list elements the type const char*; a plain nullptr beside "" would leave
  // the loop's element type undeducible. Unset and empty must both lead to the fallback.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedProgramData pd(unset);
    EXPECT_EQ(programData(), "C:\\ProgramData");
  }
}

TEST(DefaultRecord, HoldsTheDocumentedDefaults) {
  // Has to come before Default(), which takes DataDir from the variable.
  ScopedProgramData pd("/srv/pd");
  const Config c = Default();
  EXPECT_EQ(c.ServerURL, "");
  EXPECT_EQ(c.DataDir, "/srv/pd/QuorvaneEdgeAgent/data");
  EXPECT_EQ(c.EventListen, "0.0.0.0:18090");
  EXPECT_EQ(c.AdvertiseIP, "");
  EXPECT_EQ(c.LogFile, "");
  EXPECT_EQ(c.EventQueueMaxMB, 1024);
  EXPECT_EQ(c.EventQueueMaxCount, 50000);
  EXPECT_EQ(c.EventRetentionDays, 30);
  EXPECT_FALSE(c.AllowInsecureServer);
}

// One row of the validation tables: the four fields to set and the complete message expected back,
// not just its beginning.
struct ValidateCase {
  std::string server;
  bool insecure;
  std::string listen;
  std::string advertise;
  std::string want;  // "" = valid
};

// GoogleTest finds this function through the namespace of its argument, so it must stay beside the
// struct. It lets reports show readable values instead of raw bytes.
void PrintTo(const ValidateCase& c, std::ostream* os) {
  *os << "{" << c.server << " | " << c.listen << " | " << c.advertise << "}";
}

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

// Fields outside the table keep their defaults, so a failure can be traced to one of the four set
// here.
TEST_P(ValidateTest, ChecksInOrder) {
  const ValidateCase& tc = GetParam();
  Config c = Default();
  c.ServerURL = tc.server;
  c.AllowInsecureServer = tc.insecure;
  c.EventListen = tc.listen;
  c.AdvertiseIP = tc.advertise;
  EXPECT_EQ(ErrorText(c.Validate()), tc.want)
      << tc.server << " / " << tc.listen << " / " << tc.advertise;
}

// kL passes the listen check and kH the URL check. A row that varies another field therefore fails
// on that field alone.
const std::string kL = "0.0.0.0:18090";
const std::string kH = "https://cloud.example.com";

INSTANTIATE_TEST_SUITE_P(
    ServerURL, ValidateTest,
    ::testing::Values(
        ValidateCase{"", false, kL, "", "server_url 不合法: \"\""},
        ValidateCase{"cloud.example.com", false, kL, "",
                     "server_url 不合法: \"cloud.example.com\""},
        ValidateCase{"cloud.example.com:8443", false, kL, "",
                     "server_url 不合法: \"cloud.example.com:8443\""},
        ValidateCase{"https://", false, kL, "", "server_url 不合法: \"https://\""},
        ValidateCase{"https://bad host", false, kL, "", "server_url 不合法: \"https://bad host\""},
        ValidateCase{"https://cloud.example.com", false, kL, "", ""},
        ValidateCase{"HTTPS://Cloud.Example.com:8443/base/", false, kL, "", ""},
        ValidateCase{"https://[2001:db8::1]:8443", false, kL, "", ""},
        ValidateCase{"http://cloud.example.com", false, kL, "", "server_url 必须是 https://"},
        ValidateCase{"http://cloud.example.com", true, kL, "", ""},
        ValidateCase{"HTTP://cloud.example.com", true, kL, "", ""},
        ValidateCase{"ws://cloud.example.com", true, kL, "", "server_url 必须是 https://"},
        ValidateCase{"//cloud.example.com", false, kL, "", "server_url 必须是 https://"},
        // The URL is checked first, the listen address next, the advertised address last.
        ValidateCase{"", false, "nonsense", "nonsense", "server_url 不合法: \"\""},
        ValidateCase{"http://h", false, "nonsense", "", "server_url 必须是 https://"},
        ValidateCase{kH, false, "nonsense", "nonsense", "event_listen 不合法: \"nonsense\""}));

ValidateCase Server(const std::string& url, bool ok) {
  return {url, false, kL, "", ok ? "" : "server_url 不合法: \"" + url + "\""};
}

// A port is digits only and fits in 16 bits; an empty one means the default. An IPv6
// literal may carry a zone, encoded as "%25" followed by the interface.
INSTANTIATE_TEST_SUITE_P(
    ServerPortAndZone, ValidateTest,
    ::testing::Values(Server("https://h:abc", false), Server("https://h:8a", false),
                      Server("https://h:8443abc/x", false), Server("https://h:+1", false),
                      Server("https://h:-1", false), Server("https://h: 1", false),
                      Server("https://u@h:8a", false), Server("https://[::1]:x", false),
                      Server("https://[::1]x", false), Server("https://h:99999", false),
                      Server("https://h:65536", false), Server("https://h:", true),
                      Server("https://h:/base", true), Server("https://h:65535", true),
                      Server("https://h:0443", true), Server("https://u:p@h:8443", true),
                      Server("https://[fe80::1%25eth0]:8443", true),
                      Server("https://[fe80::1%25eth0]", true),
                      Server("https://[fe80::1%2512]:8443/base/", true),
                      Server("https://[fe80::1%25en%30]:8443", true),  // encoded "0"
                      Server("https://[fe80::1%eth0]:8443", false),    // "%" must be "%25"
                      Server("https://[fe80::1%25]:8443", false),      // empty zone
                      Server("https://[fe80::1%25eth%0a]:8443", false),
                      Server("https://[fe80::1%25eth 0]:8443", false),
                      Server("https://[v1.x%25eth0]:8443", false),  // zones need IPv6
                      Server("https://[fe80::1", false)));

// The address must split into host and port at a single colon outside brackets. ":18090" passes
// with an empty host, while "::1:18090" is refused because an IPv6 host needs brackets. Brackets
// must be balanced, enclose the host and be followed directly by the colon.
INSTANTIATE_TEST_SUITE_P(
    EventListen, ValidateTest,
    ::testing::Values(
        ValidateCase{kH, false, ":18090", "", ""},
        ValidateCase{kH, false, "127.0.0.1:18090", "", ""},
        ValidateCase{kH, false, "[::1]:18090", "", ""},
        ValidateCase{kH, false, "host:", "", ""},     // port not checked
        ValidateCase{kH, false, "host:abc", "", ""},  // nor its form
        ValidateCase{kH, false, "18090", "", "event_listen 不合法: \"18090\""},
        ValidateCase{kH, false, "::1:18090", "", "event_listen 不合法: \"::1:18090\""},
        ValidateCase{kH, false, "[::1]18090", "", "event_listen 不合法: \"[::1]18090\""},
        ValidateCase{kH, false, "[::1]", "", "event_listen 不合法: \"[::1]\""},
        ValidateCase{kH, false, "[::1:80", "", "event_listen 不合法: \"[::1:80\""},
        ValidateCase{kH, false, "a]:80", "", "event_listen 不合法: \"a]:80\""},
        ValidateCase{kH, false, "a[b:80", "", "event_listen 不合法: \"a[b:80\""}));

// Varies only the advertised address, with a URL and listen address that pass, since those are
// checked earlier and would hide its error.
ValidateCase Advertise(const std::string& ip, bool ok) {
  return {kH, false, kL, ip, ok ? "" : "advertise_ip 不合法: \"" + ip + "\""};
}

INSTANTIATE_TEST_SUITE_P(
    AdvertiseIP, ValidateTest,
    ::testing::Values(Advertise("192.168.1.20", true), Advertise("0.0.0.0", true),
                      Advertise("255.255.255.255", true), Advertise("fe80::1", true),
                      Advertise("::", true), Advertise("::1", true), Advertise("1::", true),
                      Advertise("1:2:3:4:5:6:7:8", true), Advertise("::ffff:192.168.1.20", true),
                      Advertise("1:2:3:4:5:6:1.2.3.4", true), Advertise("ABCD:ef01::", true),
                      Advertise("192.168.1", false), Advertise("192.168.1.2.3", false),
                      Advertise("01.2.3.4", false),  // leading zero
                      Advertise("256.1.1.1", false), Advertise("1.2.3.4 ", false),
                      Advertise("fe80::1%eth0", false),  // zone
                      Advertise("[::1]", false), Advertise("1::2::3", false),
                      Advertise("12345::1", false), Advertise("1:2:3:4:5:6:7:8:9", false),
                      Advertise("1:2:3:4:5:6:7::8", false), Advertise("1:2:3:4:5:6:7", false),
                      Advertise(":1", false), Advertise("1:", false),
                      Advertise("1:2:3:4:5:6:7:1.2.3.4", false), Advertise("localhost", false)));

// Members are destroyed in reverse order of declaration: pd_ first restores ProgramData, then dir_
// deletes the directory. Swapping them would leave the variable pointing at a deleted directory
// for a moment.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { pd_.emplace(dir_.path().c_str()); }
  TempDir dir_;
  std::optional<ScopedProgramData> pd_;
};

TEST_F(FileTest, LoadCompletesEmptyAndNonPositiveValues) {
  struct Case {
    std::string extra;
    Config want;
  };
  // Built after SetUp has redirected ProgramData, so its DataDir equals the one Load fills in.
  // Each extra below is spliced in behind server_url and so has to begin with a comma.
  Config defaults = Valid();
  std::vector<Case> cases;
  cases.push_back({"", defaults});
  // Zero and negative limits both fall back to 1024, 50000 and 30. The custom row below shows that
  // small positive values such as 7, 8 and 9 are kept.
  cases.push_back(
      {R"(,"event_queue_max_mb":0,"event_queue_max_count":-1,"event_retention_days":0)", defaults});
  cases.push_back(
      {R"(,"event_queue_max_mb":-5,"event_queue_max_count":0,"event_retention_days":-30)",
       defaults});
  // An empty string and a null count as a missing key, so neither can blank out a default.
  cases.push_back({R"(,"data_dir":"","event_listen":"")", defaults});
  cases.push_back({R"(,"data_dir":null,"event_listen":null,"log_file":null)", defaults});
  Config custom = defaults;
  custom.DataDir = "/var/lib/agent";
  custom.EventListen = ":9000";
  custom.AdvertiseIP = "10.1.2.3";
  custom.LogFile = "/var/log/agent.log";
  custom.EventQueueMaxMB = 7;
  custom.EventQueueMaxCount = 8;
  custom.EventRetentionDays = 9;
  custom.AllowInsecureServer = true;
  // Names are matched without regard to case; unknown keys are ignored.
  cases.push_back({R"(,"DATA_DIR":"/var/lib/agent","Event_Listen":":9000","advertise_ip":"10.1.2.3",
      "log_file":"/var/log/agent.log","event_queue_max_mb":7,"event_queue_max_count":8,
      "event_retention_days":9,"allow_insecure_server":true,"unknown":{"x":[1,2]})",
                   custom});
  // The rows share one path; each write replaces the previous file, so no key carries over from
  // one row to the next.
  for (const Case& tc : cases) {
    const std::string path = dir_ / "config.json";
    WriteText(path, R"({"server_url":"https://cloud.example.com")" + tc.extra + "}");
    auto got = Load(path);
    ASSERT_TRUE(got) << tc.extra << ": " << got.error().message();
    EXPECT_EQ(got->ServerURL, tc.want.ServerURL);
    EXPECT_EQ(got->DataDir, tc.want.DataDir) << tc.extra;
    EXPECT_EQ(got->EventListen, tc.want.EventListen) << tc.extra;
    EXPECT_EQ(got->AdvertiseIP, tc.want.AdvertiseIP) << tc.extra;
    EXPECT_EQ(got->LogFile, tc.want.LogFile) << tc.extra;
    EXPECT_EQ(got->EventQueueMaxMB, tc.want.EventQueueMaxMB) << tc.extra;
    EXPECT_EQ(got->EventQueueMaxCount, tc.want.EventQueueMaxCount) << tc.extra;
    EXPECT_EQ(got->EventRetentionDays, tc.want.EventRetentionDays) << tc.extra;
    EXPECT_EQ(got->AllowInsecureServer, tc.want.AllowInsecureServer) << tc.extra;
  }
}

TEST_F(FileTest, LoadErrors) {
  const std::string missing = dir_ / "missing.json";
  auto r = Load(missing);
  ASSERT_FALSE(r);
  // The file system's error, unchanged.
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");

  const std::string path = dir_ / "config.json";
  // Covers broken syntax, a document that is not an object, and values of the wrong type. A quoted
  // number and the fraction 1.5 are errors for an integer key, and are neither converted nor
  // rounded.
  for (const std::string text :
       {"{", "[]", R"({"server_url":5})", R"({"server_url":"https://h","event_queue_max_mb":"1"})",
        R"({"server_url":"https://h","event_queue_max_mb":1.5})",
        R"({"server_url":"https://h","allow_insecure_server":"yes"})"}) {
    WriteText(path, text);
    auto bad = Load(path);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message().rfind("解析配置 " + path + ": ", 0), 0u)
        << text << " -> " << bad.error().message();
    // The prefix names only the file, so the message must be longer than it: some cause has to
    // follow.
    EXPECT_GT(bad.error().message().size(), ("解析配置 " + path + ": ").size());
  }

  // A byte-order mark, as Windows editors write it, is not part of the JSON.
  WriteText(path, "\xEF\xBB\xBF{\"server_url\":\"https://cloud.example.com\"}");
  EXPECT_EQ(LoadError(path), "");
  // Only the first two of the three mark bytes are present. An incomplete mark is not skipped, so
  // parsing fails although "{}" follows it.
  WriteText(path, "\xEF\xBB{}");
  EXPECT_EQ(LoadError(path).rfind("解析配置 ", 0), 0u);

  // A decodable file still has to validate.
  WriteText(path, R"({"server_url":"http://cloud.example.com"})");
  EXPECT_EQ(LoadError(path), "server_url 必须是 https://");
  WriteText(path, R"({"server_url":"http://cloud.example.com","allow_insecure_server":true})");
  EXPECT_TRUE(Load(path));
  // An empty object decodes without error, but server_url has no default to fall back on, so the
  // refusal comes from validation and lacks the parse prefix.
  WriteText(path, "{}");
  EXPECT_EQ(LoadError(path), "server_url 不合法: \"\"");
  WriteText(path, R"({"server_url":"https://cloud.example.com:abc"})");
  EXPECT_EQ(LoadError(path), "server_url 不合法: \"https://cloud.example.com:abc\"");

  // An IPv6 address with a zone loads as written.
  WriteText(path, R"({"server_url":"https://[fe80::1%25eth0]:8443"})");
  auto zoned = Load(path);
  ASSERT_TRUE(zoned) << zoned.error().message();
  // The zone keeps its encoded "%25"; Load must not decode it, because a bare "%" would no longer
  // validate.
  EXPECT_EQ(zoned->ServerURL, "https://[fe80::1%25eth0]:8443");
}

// Neither "sub" nor "sub/dir" exists beforehand, so Save has to create the missing directories
// itself. The comparison is byte for byte: key order, two-space indent and final newline are part
// of the format.
TEST_F(FileTest, SaveWritesTheDocumentedLayout) {
  const std::string path = dir_ / "sub/dir/config.json";
  Config c = Valid();
  c.DataDir = "/data";
  ASSERT_TRUE(Save(path, c));
  // The empty advertise_ip and log_file and the false allow_insecure_server are left out, while
  // the limits are written even at their default values.
  EXPECT_EQ(ReadText(path),
            "{\n"
            "  \"server_url\": \"https://cloud.example.com\",\n"
            "  \"data_dir\": \"/data\",\n"
            "  \"event_listen\": \"0.0.0.0:18090\",\n"
            "  \"event_queue_max_mb\": 1024,\n"
            "  \"event_queue_max_count\": 50000,\n"
            "  \"event_retention_days\": 30\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permissions: only the owner may read or write
  // the file, while others may enter and list its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  c.AdvertiseIP = "fe80::1";
  c.LogFile = "/log/a.log";
  c.AllowInsecureServer = true;
  // The second Save goes to a path that already exists and must replace the whole content, now
  // with the three optional keys in their fixed places.
  ASSERT_TRUE(Save(path, c));
  EXPECT_EQ(ReadText(path),
            "{\n"
            "  \"server_url\": \"https://cloud.example.com\",\n"
            "  \"data_dir\": \"/data\",\n"
            "  \"event_listen\": \"0.0.0.0:18090\",\n"
            "  \"advertise_ip\": \"fe80::1\",\n"
            "  \"log_file\": \"/log/a.log\",\n"
            "  \"event_queue_max_mb\": 1024,\n"
            "  \"event_queue_max_count\": 50000,\n"
            "  \"event_retention_days\": 30,\n"
            "  \"allow_insecure_server\": true\n"
            "}\n");
  auto back = Load(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AdvertiseIP, "fe80::1");
  EXPECT_EQ(back->LogFile, "/log/a.log");
  EXPECT_TRUE(back->AllowInsecureServer);
}

// Save has to validate before it touches the disk. If it opened the file first, a rejected record
// would already have destroyed the working configuration.
TEST_F(FileTest, SaveOfAnInvalidRecordLeavesTheFileAlone) {
  const std::string path = dir_ / "config.json";
  WriteText(path, "previous content");
  Config c = Valid();
  c.EventListen = "18090";
  EXPECT_EQ(ErrorText(Save(path, c)), "event_listen 不合法: \"18090\"");
  EXPECT_EQ(ReadText(path), "previous content");

  const std::string fresh = dir_ / "new/config.json";
  c = Valid();
  c.ServerURL = "";
  EXPECT_FALSE(Save(fresh, c));
  EXPECT_FALSE(fs::exists(dir_ / "new"));  // not even the directory
}

// A regular file stands where the parent directory should be, so the path cannot be created
// whatever rights the user has. The record is valid, which leaves the file system as the only
// source of the error.
TEST_F(FileTest, SaveReportsAnUnwritablePlace) {
  const std::string blocker = dir_ / "file";
  WriteText(blocker, "x");
  auto r = Save(blocker + "/config.json", Valid());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(blocker), std::string::npos) << r.error().message();
}

TEST(WSURL, DerivesTheChannelAddress) {
  struct Case {
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"https://cloud.example.com", "wss://cloud.example.com/api/edge_agent/channel"},
      {"https://cloud.example.com:8443/base/",
       "wss://cloud.example.com:8443/base/api/edge_agent/channel"},
      {"https://cloud.example.com///", "wss://cloud.example.com/api/edge_agent/channel"},
      {"HTTPS://cloud.example.com", "wss://cloud.example.com/api/edge_agent/channel"},
      {"http://10.0.0.1:8080", "ws://10.0.0.1:8080/api/edge_agent/channel"},
      {"https://[2001:db8::1]:8443/p", "wss://[2001:db8::1]:8443/p/api/edge_agent/channel"},
      {"https://[fe80::1%25eth0]:8443/p/", "wss://[fe80::1%25eth0]:8443/p/api/edge_agent/channel"},
      {"https://cloud.example.com:", "wss://cloud.example.com:/api/edge_agent/channel"},
      {"Http://u@cloud.example.com/a?b", "ws://u@cloud.example.com/a?b/api/edge_agent/channel"},
  };
  for (const Case& tc : cases) {
    Config c = Valid();
    c.ServerURL = tc.base;
    // Needed for the http rows, which validation would refuse otherwise. The https rows are
    // unaffected.
    c.AllowInsecureServer = true;
    // Ties the table to bases that validation accepts, so WSURL is exercised only on addresses a
    // loaded record could contain.
    ASSERT_TRUE(c.Validate()) << tc.base;
    EXPECT_EQ(c.WSURL("/api/edge_agent/channel"), tc.want) << tc.base;
  }
}

}  // namespace
}  // namespace edge::config
