// The web view's bridge without a web view: the "ui" protocol's paths,
// responses and content types, the scripts run in the page, the pointer's
// moves it is told of, the inbox, the bounds, and the data folders of
// running copies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "child.h"
#include "overlay.h"

namespace tarnwick::viewer::menus::overlay {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;

// The parent folders come first because an ofstream does not make them. The stream is a temporary,
// so the file is flushed and closed when the statement ends and a test can read it on the next
// line.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Nothing is decoded or tidied at this stage: "%2F" stays as three characters and a doubled slash
// stays doubled, so resolve_page_path has to cope with both. A URI that ends after the host, or
// goes straight on to its query, still gives "/".
TEST(RequestPath, IsTheUrisPathWithoutQueryOrFragmentAsItArrives) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ui://localhost/index.html", "/index.html"},
      {"ui://localhost/index.html?menu=1", "/index.html"},
      {"ui://localhost/page.js#top", "/page.js"},
      {"ui://localhost", "/"},
      {"ui://localhost?x=1", "/"},
      {"ui://localhost//menu.js", "//menu.js"},
      {"ui://localhost/a%2Fb.js", "/a%2Fb.js"},
      {"ui://localhost/img/a.png?v=2#x", "/img/a.png"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(request_path(uri), path) << uri;
}

// Up to two slashes at the front are dropped, and when nothing is left the answer is index.html.
// "%2F" is not a separator, so "/a%2Fb.js" names one file with a percent sign in its name. Dots
// inside a name are fine: "x..y.css" has two in the middle and passes.
TEST(ResolvePagePath, AcceptsPathsInsideThePageFolder) {
  const fs::path folder = "pages";
  const std::pair<std::string_view, fs::path> cases[] = {
      {"/", "pages/index.html"},
      {"//", "pages/index.html"},
      {"", "pages/index.html"},
      {"//menu.js", "pages/menu.js"},
      {"/img/a.png", "pages/img/a.png"},
      {"/a%2Fb.js", "pages/a%2Fb.js"},
      {"/x..y.css", "pages/x..y.css"},
  };
  for (const auto& [path, file] : cases) {
    const auto resolved = resolve_page_path(folder, path);
    ASSERT_TRUE(resolved.has_value()) << path;
    EXPECT_EQ(*resolved, file) << path;
  }
}

// A doubled slash is accepted at the front but not further in: "/img//a.png" has an empty
// component between its slashes, and "/img/" has one at its end. A component that starts with a
// dot is refused whether it is "..", "." or a plain hidden name, so "/img/../../x.js" fails
// without being worked out. Colons and backslashes are refused too, as they could name a drive or
// a folder on another platform.
TEST(ResolvePagePath, RefusesEmptyDottedAndForeignComponents) {
  for (const std::string_view path : {"/img//a.png", "/img/", "/.hidden", "/../x.js", "/img/../../x.js", "/./x.js",
                                      "/C:/x.js", "/a:b.js", "/a\\b.js", "/\\x.js", "/img/.git/config", "/.."}) {
    EXPECT_FALSE(resolve_page_path("pages", path).has_value()) << path;
  }
}

// The last extension decides, in lower case only: "archive.tar.gz" goes by ".gz" and "a.PNG" is
// not ".png", so both get the general type. A dot in a folder's name does not count
// ("img.d/chart"), nor does a leading one (".hidden"), and bytes that are not valid UTF-8 must
// fall through to the general type as well.
TEST(MimeType, MatchesTheExtensionExactly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"page.js", "text/javascript; charset=utf-8"},
      {"page.css", "text/css; charset=utf-8"},
      {"maps.json", "application/json"},
      {"arrow.svg", "image/svg+xml"},
      {"chart.png", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"photo.webp", "image/webp"},
      {"font.woff2", "font/woff2"},
      {"font.ttf", "font/ttf"},
      {"coins.wav", "audio/wav"},
      {"img/a.PNG", "application/octet-stream"},
      {"page.Js", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"notes.txt", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"img.d/chart", "application/octet-stream"},
      {"bad.\xff\xfe", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(mime_type(file), type) << file;
}

// The page folder of the protocol's cases.
class UiFiles : public ::testing::Test {
 protected:
  // The hidden file, the one under "C:" and the one with a backslash really exist, since a POSIX
  // file name may hold either character. A 404 for them therefore comes from the path being
  // refused, not from the file being absent.
  void SetUp() override {
    write(dir_ / "index.html", "<p>menus</p>");
    write(dir_ / "menu.js", "ui();");
    write(dir_ / "img" / "a.PNG", "png?");
    write(dir_ / ".hidden", "secret");
    write(dir_ / "C:" / "x.js", "drive");
    write(dir_ / "img" / "a\\b.js", "slash");
    // A folder with a script's name: its path passes every rule for names, so only a check that
    // the target is a regular file can turn it away.
    fs::create_directories(dir_ / "img" / "folder.js");
    // This file lies beside the temporary folder, not in it, where a "../" that was followed would
    // find it. It borrows the folder's name so that each test's file has its own.
    write(dir_.path().parent_path() / (dir_.path().filename().string() + "-outside.js"), "outside");
  }
  // The outside file is not under dir_, so removing that folder would leave it behind. dir_ is
  // still alive here, as members are destroyed after TearDown, and the error_code overload keeps a
  // failed removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    fs::remove(dir_.path().parent_path() / (dir_.path().filename().string() + "-outside.js"), ignored);
  }

  // The callback writes to this call's locals by reference, so an answer that came after the
  // return would write to dead variables. Counting the calls tells a missing or repeated answer
  // from a wrong one. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  UiResponse serve(std::string_view uri) const {
    int calls = 0;
    UiResponse answer;
    serve_ui_file(dir_.path(), uri, [&](UiResponse response) {
      ++calls;
      answer = std::move(response);
    });
    EXPECT_EQ(calls, 1) << "answered at once, exactly once: " << uri;
    return answer;
  }

  static std::string body(const UiResponse& response) { return {response.body.begin(), response.body.end()}; }

  TempDir dir_;
};

// An extension without a known type is still served: "a.PNG" gives 200 with the general type.
// ElementsAre fixes the number and the order of the headers, so adding one to the response means
// changing this test.
TEST_F(UiFiles, AFoundFileIsServedWithItsTypeAndNoStore) {
  const struct {
    std::string_view uri, type, body;
  } cases[] = {
      {"ui://localhost/", "text/html; charset=utf-8", "<p>menus</p>"},
      {"ui://localhost//", "text/html; charset=utf-8", "<p>menus</p>"},
      {"ui://localhost/index.html?reload=1", "text/html; charset=utf-8", "<p>menus</p>"},
      {"ui://localhost//menu.js", "text/javascript; charset=utf-8", "ui();"},
      {"ui://localhost/img/a.PNG", "application/octet-stream", "png?"},
  };
  for (const auto& c : cases) {
    const UiResponse response = serve(c.uri);
    EXPECT_EQ(response.status, 200) << c.uri;
    EXPECT_THAT(response.headers, ElementsAre(Pair("Content-Type", c.type), Pair("Cache-Control", "no-store")))
        << c.uri;
    EXPECT_EQ(body(response), c.body) << c.uri;
  }
}

TEST_F(UiFiles, RefusedMissingAndFolderPathsAreNotFoundWithoutHeaders) {
  // Joined to the page folder as it stands, this path would reach the file that SetUp put next to
  // it.
  const std::string outside = "ui://localhost/../" + dir_.path().filename().string() + "-outside.js";
  for (const std::string& uri :
       {std::string("ui://localhost/.hidden"), std::string("ui://localhost/C:/x.js"), std::string("ui://localhost/img/a\\b.js"),
        outside, std::string("ui://localhost/img//a.PNG"), std::string("ui://localhost/img/"),
        std::string("ui://localhost/img"), std::string("ui://localhost/img/folder.js"),
        std::string("ui://localhost/missing.js")}) {
    // A refused path, a missing file and a folder all get the same answer, so the page cannot tell
    // from the response which of them it met.
    const UiResponse response = serve(uri);
    EXPECT_EQ(response.status, 404) << uri;
    EXPECT_TRUE(response.headers.empty()) << uri;
    EXPECT_EQ(body(response), "not found") << uri;
  }
}

TEST(AllowedNavigation, OnlyThePagesOwnHost) {
  for (const std::string_view uri : {"ui://localhost/index.html", "ui://localhost", "ui://localhost/?x", "ui://localhost#a"}) {
    EXPECT_TRUE(allowed_navigation(uri)) << uri;
  }
  for (const std::string_view uri : {"https://example.com/", "ui://localhost.example.com/", "ui://other/index.html",
                                     "file:///etc/passwd", "about:blank", "ui:localhost", ""}) {
    EXPECT_FALSE(allowed_navigation(uri)) << uri;
  }
}

// Positions arrive in device pixels and are divided by the scale, then rounded: 825 / 2.0 gives
// 412.5, 100 / 1.25 gives 80.0, and 10.26 at scale 1 gives 10.3. The leading && tests make the
// script do nothing while the page has not yet set up its handler.
TEST(PageScripts, PointerIsInCssPixelsWithOneDecimal) {
  const struct {
    std::string_view kind;
    double x, y, scale;
    std::string_view script;
  } cases[] = {
      {"down", 825, 600, 2.0, "window.ui&&window.ui.pointer&&window.ui.pointer('down',412.5,300.0)"},
      {"move", 100, 50, 1.25, "window.ui&&window.ui.pointer&&window.ui.pointer('move',80.0,40.0)"},
      {"up", 0, 0, 1.0, "window.ui&&window.ui.pointer&&window.ui.pointer('up',0.0,0.0)"},
      {"move", 10.26, 3.04, 1.0, "window.ui&&window.ui.pointer&&window.ui.pointer('move',10.3,3.0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pointer_script(c.kind, c.x, c.y, c.scale), c.script);
}

// A report of the pointer is a move for the page only where the page does
// not have it already; the first after the game gives the mouse back tells
// where the grab left it, and is none either.
TEST(PointerRelay, OnlyThePlayersMovesAreMoves) {
  enum class Step { Report, Told, GivenBack };
  struct Event {
    // Only a Report reads moved, and GivenBack ignores the position too, which is why the cases
    // leave it as {}.
    Step step;
    glm::dvec2 at;
    bool moved = false;  // for a report
  };
  // In the case where looking round moved the pointer, the page knows (320, 180) and the first
  // report after the return says (560, 240). That is no move, but it becomes the known place: the
  // same report again is no move either, and (500, 240) then is one.
  const struct {
    const char* what;
    std::vector<Event> events;
  } cases[] = {
      {"the first report", {{Step::Report, {10, 10}, true}}},
      {"where the page was told",
       {{Step::Told, {10, 10}}, {Step::Report, {10, 10}, false}, {Step::Report, {11, 10}, true}}},
      {"given back where the click took it",
       {{Step::Told, {320, 180}}, {Step::GivenBack, {}}, {Step::Report, {320, 180}, false},
        {Step::Report, {320, 180}, false}, {Step::Report, {320, 181}, true}}},
      {"given back where looking round left it",
       {{Step::Told, {320, 180}}, {Step::GivenBack, {}}, {Step::Report, {560, 240}, false},
        {Step::Report, {560, 240}, false}, {Step::Report, {500, 240}, true}}},
      {"given back before any report",
       {{Step::GivenBack, {}}, {Step::Report, {5, 5}, false}, {Step::Report, {6, 5}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The relay remembers the last place and a pending return of the mouse, so each case needs a
    // fresh one.
    PointerRelay relay;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      switch (e.step) {
        case Step::Report:
          EXPECT_EQ(relay.moved_to(e.at), e.moved) << "report " << i;
          break;
        case Step::Told:
          relay.told(e.at);
          break;
        case Step::GivenBack:
          relay.given_back();
          break;
      }
    }
  }
}

// The document goes into the script as it is, without quotes, so the page receives an object, or
// null, and not a string to parse. Text that is not valid JSON would break the whole script. The
// status script also tests for its function, while receive_script tests only for window.ui.
TEST(PageScripts, ReceiveAndStatusHandTheDocumentOverGuarded) {
  EXPECT_EQ(receive_script(R"({"screen":"title"})"), R"(window.ui&&window.ui.receive({"screen":"title"}))");
  EXPECT_EQ(status_script(R"({"title":"Loading"})"),
            R"(window.ui&&window.ui.stream&&window.ui.stream({"title":"Loading"}))");
  EXPECT_EQ(status_script("null"), "window.ui&&window.ui.stream&&window.ui.stream(null)");
}

// take() hands over the messages and empties the inbox in one step, so a second take finds nothing
// and no message is handled twice.
TEST(UiInbox, MessagesAreTakenTogetherInTheOrderPosted) {
  UiInbox inbox;
  queue_page_message(inbox, "do start");
  queue_page_message(inbox, "key Space 1");
  EXPECT_THAT(inbox.take(), ElementsAre("do start", "key Space 1"));
  EXPECT_TRUE(inbox.empty());
  EXPECT_TRUE(inbox.take().empty());
}

// Each side is raised to one by itself: 640 by 0 becomes 640 by 1 and keeps its width.
TEST(WebViewBounds, CoverTheClientAreaAtLeastOnePixel) {
  EXPECT_EQ(web_view_bounds(1280, 720), (Bounds{0, 0, 1280, 720}));
  EXPECT_EQ(web_view_bounds(0, 0), (Bounds{0, 0, 1, 1}));
  EXPECT_EQ(web_view_bounds(640, 0), (Bounds{0, 0, 640, 1}));
}

// ---- The data folders ----------------------------------------------------------

// Sets an environment variable for one test (unset for none).
class ScopedVariable {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer that
  // getenv returned. The name is kept as a pointer only, so it must outlive the object, as a
  // string literal does.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set, which differs from set to an empty string: the destructor
  // unsets it in the first case and restores "" in the second.
  std::optional<std::string> old_;
};

// The runtime folder wins, then the cache folder, then ".cache" in the home folder. A relative
// value counts as unset, so the fourth case passes over both and ends in the home folder. With
// none of the three there is no base at all.
TEST(DataBase, IsInTheUsersRuntimeFolderElseItsCacheFolder) {
  const struct {
    const char *runtime, *cache, *home;
    std::optional<fs::path> base;
  } cases[] = {
      {"/run/user/1000", "/home/u/.cache2", "/home/u", fs::path("/run/user/1000/quillmoor-pages")},
      {nullptr, "/home/u/.cache2", "/home/u", fs::path("/home/u/.cache2/quillmoor-pages")},
      {nullptr, nullptr, "/home/u", fs::path("/home/u/.cache/quillmoor-pages")},
      {"relative", "also/relative", "/home/u", fs::path("/home/u/.cache/quillmoor-pages")},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // All three are set or unset for every case, so the caller's own environment cannot decide a
    // result, and they are restored at the end of each round.
    ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime), cache("XDG_CACHE_HOME", c.cache), home("HOME", c.home);
    EXPECT_EQ(data_base(), c.base) << (c.runtime ? c.runtime : "-") << " " << (c.cache ? c.cache : "-");
  }
}

// lstat reports on a link itself instead of its target. The mask drops the file type bits, which
// would otherwise spoil the comparison with 0700, and a failed call leaves the zeroed struct, so
// the mode comes out as 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(DataBase, AMissingBaseIsMadeForTheUserAloneAndAnOpenOneClosed) {
  TempDir dir;
  const fs::path base = dir / "cache" / "quillmoor-pages";
  ASSERT_TRUE(prepare_data_base(base, geteuid()).has_value());
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_EQ(mode_of(base), 0700u);

  // chmod is not subject to the umask, so the folder surely stands open before the second call has
  // to close it.
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  ASSERT_TRUE(prepare_data_base(base, geteuid()).has_value());
  EXPECT_EQ(mode_of(base), 0700u);
}

TEST(DataBase, ALinkedForeignOrNonFolderBaseIsRefused) {
  TempDir dir;
  const fs::path target = dir / "elsewhere";
  fs::create_directories(target);
  const fs::path linked = dir / "linked";
  // The target is a real folder of this user, so nothing but the link itself gives a reason to
  // refuse it.
  fs::create_directory_symlink(target, linked);
  const fs::path file = dir / "file";
  write(file, "x");
  const fs::path foreign = dir / "foreign";
  fs::create_directories(foreign);
  // The mode is set to something other than 0700 so that a base closed before its owner was
  // checked would show in the last expectation.
  ASSERT_EQ(chmod(foreign.c_str(), 0755), 0);

  const struct {
    fs::path base;
    uid_t owner;
    std::string reason;
  } cases[] = {
      {linked, geteuid(), "is a link"},
      {file, geteuid(), "is not a folder"},
      // Owned by this user, so by someone else for an owner of another id.
      {foreign, geteuid() + 1, "belongs to another user"},
  };
  for (const auto& c : cases) {
    const auto prepared = prepare_data_base(c.base, c.owner);
    // This has to stop the test, as error() may only be read when there is no value.
    ASSERT_FALSE(prepared.has_value()) << c.base;
    EXPECT_THAT(prepared.error(), ::testing::HasSubstr(c.reason));
  }
  EXPECT_TRUE(fs::is_symlink(linked)) << "the link stays as it was";
  EXPECT_EQ(mode_of(foreign), 0755u) << "a refused base is not changed";
}

// The id of a process that has ended.
pid_t ended_process() {
  // The child leaves by _exit so that it runs none of the test program's exit handlers and does
  // not flush copied output buffers a second time. Without waitpid it would stay a zombie that
  // still holds its id; once it is waited for, the id names no process.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(CleanDataFolders, RemovesWhatEndedCopiesLeftAndKeepsRunningOnes) {
  TempDir dir;
  const fs::path base = dir / "quillmoor-pages";
  const pid_t ended = ended_process();
  // The folders below are named after process ids, so the test rests on these three: one that has
  // ended, and this process and its parent, which outlast the test.
  ASSERT_FALSE(process_running(ended));
  ASSERT_TRUE(process_running(getpid()));
  ASSERT_TRUE(process_running(getppid()));

  const fs::path dead = base / std::to_string(ended);
  write(dead / "cache" / "data", "old");
  write(base / std::to_string(getpid()) / "storage", "ours");
  write(base / std::to_string(getppid()) / "storage", "another copy's");
  write(base / "stray" / "file", "stray");
  // Zero is a number but no copy's id. To kill() it means the caller's own process group, so a
  // probe with it would succeed and make the folder look in use.
  write(base / "0", "no process");

  // A link where a folder was, and a link inside an ended copy's folder:
  // both go, and what they point at stays.
  const fs::path precious = dir / "precious";
  write(precious / "keep.txt", "keep");
  // The link is named after an ended process too, so its name alone marks it for removal just as
  // it does a real folder.
  fs::create_directory_symlink(precious, base / std::to_string(ended_process()));
  fs::create_directory_symlink(precious, dead / "link");

  clean_data_folders(base);

  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(base / std::to_string(getpid()) / "storage"));
  EXPECT_TRUE(fs::exists(base / std::to_string(getppid()) / "storage"));
  EXPECT_FALSE(fs::exists(base / "stray"));
  EXPECT_FALSE(fs::exists(base / "0"));
  // The count also covers the link at the top level, which is not looked up by name: fs::exists
  // would follow it to a folder that is still there.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(base)) left.push_back(entry.path().filename());
  EXPECT_EQ(left.size(), 2u) << "only the running copies' folders stay";
  // The file would be gone if the removal had followed either link.
  EXPECT_TRUE(fs::exists(precious / "keep.txt"));
}

// A first start has nothing to clean: the call must neither throw nor make the folder.
TEST(CleanDataFolders, AMissingBaseIsPassedOver) {
  TempDir dir;
  clean_data_folders(dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace tarnwick::viewer::menus::overlay
