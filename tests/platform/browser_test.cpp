/*
 * Opens addresses through the desktop's default handler and checks what that handler received.
 * RecordingDesktop points the XDG variables at a temporary folder, where a small script may be
 * registered for http and https, and the tests read the file the script appends to. It has to be
 * constructed before the first OpenBrowser call of the process, since GIO keeps what it reads
 * then. The handler runs detached, so both its result and its absence can be judged after a wait
 * and not directly on return.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using support::WriteFile;

// A desktop made of files: an http/https handler whose program records the
// address it was given, registered as the default in a private XDG world.
class RecordingDesktop {
 public:
  // Pointing the DIRS variables at the same private folders as the HOME ones hides the handlers
  // installed on the machine. Without that, the test for a missing handler could find a real
  // browser.
  explicit RecordingDesktop(bool withHandler) {
    fs::path data = tmp / "data";
    fs::path config = tmp / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    if (withHandler) {
      fs::path script = tmp / "record.sh";
      // The script appends, so an address opened twice leaves two lines and fails the exact
      // comparisons.
      WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record().string() + "'\n");
      chmod(script.c_str(), 0755);
      WriteFile(data / "applications" / "zevrin-test-recorder.desktop",
                "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                    " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
      WriteFile(config / "mimeapps.list",
                "[Default Applications]\nx-scheme-handler/http=zevrin-test-recorder.desktop\n"
                "x-scheme-handler/https=zevrin-test-recorder.desktop\n");
    }
    // GIO reads these once, on first use; each test runs in its own process.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }

  fs::path record() const { return tmp / "opened.txt"; }
  fs::path folder() const { return tmp.path(); }

  // The recorded addresses once the handler has run (it runs detached).
  std::string waitForRecord() const {
    // Waits up to 200 times 50 ms, or 10 seconds. The shell creates the file for the redirection
    // before printf writes to it, hence the extra pause before reading. If no record appears the
    // result is an empty string.
    for (int i = 0; i < 200 && !fs::exists(record()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fs::exists(record()) ? support::ReadFile(record()) : "";
  }

 private:
  support::TempDir tmp;
};

TEST(OpenBrowser, RefusesAnythingButHTTPWithAHost) {
  // The handler is registered here so that an address which wrongly got through would leave a
  // record.
  RecordingDesktop desktop(true);
  for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "http:///x", "127.0.0.1:18090",
                              "localhost:18090", "", "ftp://127.0.0.1/", "http://", "https://:443/",
                              "http://exa mple/", "http://host:port/", "http://[::1/", "http://h/%zz",
                              "http://h/\n", "mailto:a@b", "//127.0.0.1:18090/", "http:127.0.0.1:18090",
                              "data:text/html,<script>x</script>", "http://a|b/"}) {
    common::Status s = platform::OpenBrowser(address);
    ASSERT_FALSE(s) << address;
    EXPECT_EQ(s.error().Message(), "refusing to open this address") << address;
  }
  // Gives a detached handler time to show up; checking at once would pass even if one had been
  // started.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(desktop.record()));
}

// Asks the address check alone, so nothing is launched. Several entries pair with refused ones
// above: %41 is a valid escape and %zz is not, and [::1] has the closing bracket that [::1 lacks.
TEST(OpenBrowser, AcceptsHTTPAddresses) {
  for (const char* address : {"http://127.0.0.1:18090/", "HTTP://127.0.0.1:18090/", "https://[::1]:8443/a?b=c#d",
                              "http://user@host/", "Https://example.com", "http://h/%41"}) {
    EXPECT_TRUE(platform::IsBrowserAddress(address)) << address;
  }
}

TEST(OpenBrowser, HandsTheAddressToTheDefaultHandler) {
  RecordingDesktop desktop(true);
  common::Status s = platform::OpenBrowser("HTTP://127.0.0.1:18090/");
  ASSERT_TRUE(s) << s.error().Message();
  // The scheme is matched without regard to case, yet the address arrives as it was written,
  // capitals included.
  EXPECT_EQ(desktop.waitForRecord(), "HTTP://127.0.0.1:18090/\n");
}

TEST(OpenBrowser, PrivatelyHandsOnlyALaunchFileToTheBrowser) {
  RecordingDesktop desktop(true);
  const std::string address = "http://127.0.0.1:18090/?a=1&b='2'#secret";
  std::string launch;
  {
    // The returned object owns the launch file, so the checks on the file stay inside this scope;
    // the path is copied out to test for its removal afterwards.
    auto file = platform::OpenBrowserPrivately(address, desktop.folder().string());
    ASSERT_TRUE(file) << file.error().Message();
    launch = file->Path();
    // GIO hands a local file's path to a handler that takes URIs.
    std::string recorded = desktop.waitForRecord();
    if (recorded.starts_with("file://")) recorded.erase(0, 7);
    EXPECT_EQ(recorded, launch + "\n");
    struct stat st {};
    ASSERT_EQ(stat(launch.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string page = support::ReadFile(launch);
    // The & and ' of the address are escaped so they cannot break the HTML attribute around them;
    // a browser decodes them back to the same address.
    const std::string escaped = "http://127.0.0.1:18090/?a=1&amp;b=&#39;2&#39;#secret";
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0; url=" + escaped + "\">"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<a href=\"" + escaped + "\">"), std::string::npos) << page;
  }
  // Dropping it removes the file.
  EXPECT_FALSE(fs::exists(launch));

  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)"}) {
    auto file = platform::OpenBrowserPrivately(refused, desktop.folder().string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), "refusing to open this address");
  }
  // The folder also holds the handler's script and record, so leftovers are told apart by their
  // extension.
  for (const auto& e : fs::directory_iterator(desktop.folder())) {
    EXPECT_FALSE(e.path().extension() == ".html") << e.path();
  }
}

TEST(OpenBrowser, NoHandlerIsAFailure) {
  RecordingDesktop desktop(false);
  common::Status s = platform::OpenBrowser("http://127.0.0.1:18090/");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "could not open the default browser");
  // The launch folder does not exist either, and the caller still gets the same general message.
  auto file = platform::OpenBrowserPrivately("http://127.0.0.1:18090/", "/nonexistent");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "could not open the default browser");
}

}  // namespace
