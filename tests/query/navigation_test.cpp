// Definitions, symbol resolution and references over published snapshots
// read through the real connection cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "interfaces/configuration.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "query/occurrences.hpp"
#include "query/query.hpp"
#include "query/scenario.hpp"
#include "query/service_fixture.hpp"
#include "support/errors.hpp"
#include "support/temp_repo.hpp"
#include "symbols/symbols.hpp"

namespace trevik::query {
namespace {

using namespace ::testing;
using namespace fixture;
using models::Location;
using models::Position;
using models::Range;

Location scip_at(const std::string& path, std::int64_t line, std::int64_t start, std::int64_t end) {
  return Location{.path = path, .range = Range{.start = Position{line, start}, .end = Position{line, end}}};
}

Location syntax_at(const std::string& path, std::int64_t line, std::int64_t start, std::int64_t end) {
  Location l = scip_at(path, line, start, end);
  l.source = "tree-sitter";
  l.positionEncoding = "utf-8";
  return l;
}

class NavigationTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    shared_home().ensure("nav", main_scenario());
    shared_home().ensure("many", ambiguous_scenario());
    SnapshotContents syntax_only = main_scenario();
    syntax_only.scip.reset();
    shared_home().ensure("plain", syntax_only);
    SnapshotContents legacy = main_scenario();
    legacy.syntax = false;
    shared_home().ensure("legacy", legacy);
    shared_home().ensure("overlap", overlapping_ranges_scenario());
  }
};

TEST_F(NavigationTest, ResolveDefinitionRoutesByKindOfName) {
  // An exact SCIP symbol: its definitions only, even when there are none.
  auto exact = service_->resolve_definition("nav", GREETER);
  EXPECT_EQ(exact.symbol, GREETER);
  EXPECT_THAT(exact.locations, ElementsAre(scip_at("src/app.py", 0, 6, 13)));
  EXPECT_EQ(exact.freshness.freshness, models::Freshness::FRESH);
  auto undefined = service_->resolve_definition("nav", REF_ONLY);
  EXPECT_EQ(undefined.symbol, REF_ONLY);
  EXPECT_THAT(undefined.locations, IsEmpty());

  // A name with one SCIP candidate: that symbol at its first definition by
  // path, then line, then character, dropping references.
  auto dup = service_->resolve_definition("nav", "Dup");
  EXPECT_EQ(dup.symbol, DUP);
  EXPECT_THAT(dup.locations, ElementsAre(scip_at("a/z.py", 5, 1, 4)));
  EXPECT_EQ(service_->resolve_definition("nav", "app.Greeter").symbol, GREETER);

  // A name with one syntax candidate: the declaration's id and identifier.
  auto widget = service_->resolve_definition("nav", "Widget");
  EXPECT_EQ(widget.symbol, WIDGET_ID);
  EXPECT_THAT(widget.locations, ElementsAre(syntax_at("src/plain.py", 3, 6, 12)));
  EXPECT_EQ(service_->resolve_definition("nav", "Widget.render").symbol, RENDER_ID);

  // Passing the answer back takes the exact-identifier route.
  auto again = service_->resolve_definition("nav", WIDGET_ID);
  EXPECT_EQ(again.symbol, WIDGET_ID);
  EXPECT_EQ(again.locations, widget.locations);
}

TEST_F(NavigationTest, ResolveDefinitionNotFoundTexts) {
  const std::string both = " in this index (searched SCIP definitions and syntax declarations)";
  const std::string gone = scip_symbol("`app`/Gone#");
  struct Case {
    std::string repo;
    std::string symbol;
    std::string message;
  };
  const Case cases[] = {
      // A SCIP symbol without a definition occurrence is no candidate.
      {"nav", "RefOnly", "no symbol named 'RefOnly'" + both},
      // Declarations of SCIP-covered files are never syntax candidates.
      {"nav", "Hidden", "no symbol named 'Hidden'" + both},
      // Matching is case-sensitive on both sides.
      {"nav", "widget", "no symbol named 'widget'" + both},
      {"nav", "greeter", "no symbol named 'greeter'" + both},
      // A stale full symbol falls through to the combined rule...
      {"nav", gone, "no symbol named '" + gone + "'" + both},
      // ...but to the symbol grammar's own message without syntax tables.
      {"legacy", gone,
       "'" + gone +
           "' looks like a full SCIP symbol string but does not match anything in this index. "
           "SCIP symbols embed the package version, so this is likely stale or from a different "
           "package version -- retry with the bare name 'Gone' instead."},
      {"nav", "syntax:gone",
       "syntax identifier 'syntax:gone' no longer resolves in this snapshot \u2014 its "
       "declaration was changed or removed"},
      {"legacy", WIDGET_ID, "no symbol named 'syntax:widget' in this index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo + " " + c.symbol);
    try {
      service_->resolve_definition(c.repo, c.symbol);
      ADD_FAILURE() << "no error";
    } catch (const symbols::SymbolNotFoundError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(NavigationTest, AmbiguityCarriesTenSortedCandidatesScipFirst) {
  try {
    service_->resolve_definition("many", "run");
    FAIL() << "no error";
  } catch (const symbols::AmbiguousSymbolError& e) {
    EXPECT_STREQ(e.what(), "'run' is ambiguous (12 matches)");
    EXPECT_EQ(e.query(), "run");
    EXPECT_EQ(e.total(), 12u);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& c : e.candidates()) {
      got.emplace_back(c.dotted_path, c.source);
      EXPECT_TRUE(c.location.has_value());
    }
    EXPECT_THAT(got, ElementsAre(Pair("a.run", "tree-sitter"), Pair("b.run", "tree-sitter"),
                                 Pair("pkg.m01.run", "scip"), Pair("pkg.m01.run", "tree-sitter"),
                                 Pair("pkg.m02.run", "scip"), Pair("pkg.m03.run", "scip"),
                                 Pair("pkg.m04.run", "scip"), Pair("pkg.m05.run", "scip"),
                                 Pair("pkg.m06.run", "scip"), Pair("pkg.m07.run", "scip")));
    EXPECT_EQ(e.candidates()[2].location, scip_at("scip/m.py", 1, 4, 7));
    EXPECT_EQ(e.candidates()[0].location, syntax_at("plain/r.py", 4, 4, 7));
  }
  // A dotted name narrows the same set to one.
  EXPECT_EQ(service_->resolve_definition("many", "m03.run").symbol, scip_symbol("`m03`/run()."));
}

TEST_F(NavigationTest, NamesMaySkipTypeArgumentsAndUseTheLanguagesSeparator) {
  // Rust impl blocks and C++ out-of-line members qualify by the type as
  // written, type arguments included (Stack<T>.push, pool<T>.get); Ruby
  // keeps the scope of a class named Net::Proxy as written.
  test_support::GitRepo repo;
  repo.commit_files({{"src/stack.rs",
                      "pub struct Stack<T> {\n"
                      "    items: Vec<T>,\n"
                      "}\n"
                      "impl<T> Stack<T> {\n"
                      "    pub fn push(&mut self, item: T) {\n"
                      "        self.items.push(item)\n"
                      "    }\n"
                      "}\n"
                      "impl<T: Clone> Clone for Stack<T> {\n"
                      "    fn clone(&self) -> Self {\n"
                      "        Stack { items: self.items.clone() }\n"
                      "    }\n"
                      "}\n"
                      "pub struct Queue;\n"
                      "impl Queue {\n"
                      "    pub fn push(&self) {}\n"
                      "}\n"},
                     {"src/pool.cpp",
                      "#include \"pool.hpp\"\n"
                      "template <typename T> T pool<T>::get() { return T(); }\n"},
                     {"lib/net.rb",
                      "module Net\n"
                      "  class HTTP\n"
                      "    def start; end\n"
                      "  end\n"
                      "end\n"
                      "class Net::Proxy::Tunnel\n"
                      "  def open; end\n"
                      "end\n"}},
                    "generic types");
  SnapshotContents spec;
  spec.repo = repo.root();
  shared_home().ensure("generic", spec);

  struct Case {
    std::string query;
    Location expected;
  };
  const Case found[] = {
      {"Stack.push", syntax_at("src/stack.rs", 4, 11, 15)},
      {"Stack<T>.push", syntax_at("src/stack.rs", 4, 11, 15)},
      // Arguments that differ from the declaration's are left out as well.
      {"Stack<U>.push", syntax_at("src/stack.rs", 4, 11, 15)},
      {"Stack::push", syntax_at("src/stack.rs", 4, 11, 15)},
      {"Stack.clone", syntax_at("src/stack.rs", 9, 7, 12)},
      {"Queue.push", syntax_at("src/stack.rs", 15, 11, 15)},
      {"Queue::push", syntax_at("src/stack.rs", 15, 11, 15)},
      {"Stack", syntax_at("src/stack.rs", 0, 11, 16)},
      {"pool.get", syntax_at("src/pool.cpp", 1, 33, 36)},
      {"pool<T>::get", syntax_at("src/pool.cpp", 1, 33, 36)},
      {"Net::HTTP", syntax_at("lib/net.rb", 1, 8, 12)},
      {"Net::HTTP.start", syntax_at("lib/net.rb", 2, 8, 13)},
      {"Net::HTTP#start", syntax_at("lib/net.rb", 2, 8, 13)},
      {"Net::Proxy::Tunnel", syntax_at("lib/net.rb", 5, 18, 24)},
      {"Proxy::Tunnel.open", syntax_at("lib/net.rb", 6, 6, 10)},
  };
  for (const auto& c : found) {
    SCOPED_TRACE(c.query);
    EXPECT_THAT(service_->resolve_definition("generic", c.query).locations, ElementsAre(c.expected));
  }
  // Only a name that matches nothing as written is matched again: a bare
  // name stays ambiguous, and an unknown one keeps its text.
  EXPECT_EQ(test_support::raised_message<symbols::AmbiguousSymbolError>(
                [&] { service_->resolve_definition("generic", "push"); }, "AmbiguousSymbolError"),
            "'push' is ambiguous (2 matches)");
  EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                [&] { service_->resolve_definition("generic", "Stack::pop"); }, "SymbolNotFoundError"),
            "no symbol named 'Stack::pop' in this index (searched SCIP definitions and syntax declarations)");
}

TEST_F(NavigationTest, NamesMayBeQualifiedByTheModuleThatHoldsThem) {
  // Rust code names a function by its module (env::var, thread::spawn),
  // which is its file or folder, and a type by a module that re-exports it
  // from a file further in (io::BufReader of io/buffered/bufreader.rs);
  // JavaScript what a module exports by the module (utils.compileETag).
  test_support::GitRepo repo;
  repo.commit_files({{"src/env.rs",
                      "pub fn var() {}\n"
                      "pub struct Vars;\n"
                      "impl Vars {\n"
                      "    pub fn var(&self) {}\n"
                      "}\n"},
                     {"src/thread/mod.rs", "pub fn spawn() {}\n"},
                     {"src/thread/scoped.rs",
                      "pub struct Scope;\n"
                      "impl Scope {\n"
                      "    pub fn spawn(&self) {}\n"
                      "}\n"},
                     {"src/process.rs", "pub fn spawn() {}\n"},
                     {"src/io/buffered/bufreader.rs",
                      "pub struct BufReader<R> {\n"
                      "    inner: R,\n"
                      "}\n"
                      "impl<R> BufReader<R> {\n"
                      "    pub fn fill_buf(&self) {}\n"
                      "}\n"},
                     // A CommonJS module exports on its exports object.
                     {"lib/utils.js",
                      "exports.compileETag = function (val) {\n  return val;\n};\n"
                      "module.exports.setCharset = function (type) {};\n"}},
                    "modules");
  SnapshotContents spec;
  spec.repo = repo.root();
  shared_home().ensure("modules", spec);

  const std::pair<std::string, Location> found[] = {
      {"env::var", syntax_at("src/env.rs", 0, 7, 10)},
      {"std::env::var", syntax_at("src/env.rs", 0, 7, 10)},
      {"env.var", syntax_at("src/env.rs", 0, 7, 10)},
      {"env::Vars::var", syntax_at("src/env.rs", 3, 11, 14)},
      {"thread::spawn", syntax_at("src/thread/mod.rs", 0, 7, 12)},
      {"process::spawn", syntax_at("src/process.rs", 0, 7, 12)},
      {"io::BufReader", syntax_at("src/io/buffered/bufreader.rs", 0, 11, 20)},
      {"std::io::BufReader::fill_buf", syntax_at("src/io/buffered/bufreader.rs", 4, 11, 19)},
      // A trait's method as a stack trace names it.
      {"<Vars as Iterator>::var", syntax_at("src/env.rs", 3, 11, 14)},
      {"<std::env::Vars as core::iter::Iterator>::var", syntax_at("src/env.rs", 3, 11, 14)},
      {"<env::Vars>::var", syntax_at("src/env.rs", 3, 11, 14)},
      {"<<env::Vars> as Iterator>::var", syntax_at("src/env.rs", 3, 11, 14)},
      {"utils.compileETag", syntax_at("lib/utils.js", 0, 8, 19)},
      {"utils.setCharset", syntax_at("lib/utils.js", 3, 15, 25)},
  };
  for (const auto& [query, expected] : found) {
    SCOPED_TRACE(query);
    EXPECT_THAT(service_->resolve_definition("modules", query).locations, ElementsAre(expected));
  }
  // The qualifier must name the declaring file or one of its folders, and
  // the rest the whole qualified name.
  for (const std::string query :
       {"io::var", "thread::Vars", "env::ar", "scoped::Vars::spawn", "std::var", "env.compileETag",
        "<Vars as Iterator>::spawn", "<Vars as Iterator>::"}) {
    EXPECT_EQ(
        test_support::raised_message<symbols::SymbolNotFoundError>(
            [&] { service_->resolve_definition("modules", query); }, "SymbolNotFoundError"),
        "no symbol named '" + query + "' in this index (searched SCIP definitions and syntax declarations)");
  }
  // A qualified path nested deeper than code writes it names nothing, and
  // answers so at once: 50,000 levels are not read one lookup each.
  const std::string deep = std::string(50'000, '<') + "Vars" + std::string(50'000, '>') + "::var";
  EXPECT_THROW(service_->resolve_definition("modules", deep), symbols::SymbolNotFoundError);
  // A name that matches as written keeps its answer.
  EXPECT_EQ(test_support::raised_message<symbols::AmbiguousSymbolError>(
                [&] { service_->resolve_definition("modules", "spawn"); }, "AmbiguousSymbolError"),
            "'spawn' is ambiguous (3 matches)");
}

TEST_F(NavigationTest, AModulePathNamesTheFileItSpellsMostNearly) {
  // A standard library declares the public type in the module the path
  // spells and the same names again for each platform further in, and a
  // module of its own may bear a public module's name (net inside l4re.rs).
  test_support::GitRepo repo;
  const std::string file = "pub struct File;\nimpl File {\n    pub fn open() {}\n}\n";
  repo.commit_files({{"std/src/fs.rs", file},
                     {"std/src/sys/unix/fs.rs", file},
                     {"std/src/net/tcp.rs",
                      "pub struct TcpStream;\n"
                      "impl TcpStream {\n"
                      "    pub fn connect() {}\n"
                      "}\n"},
                     {"std/src/sys/unix/l4re.rs",
                      "pub mod net {\n"
                      "    pub struct TcpStream;\n"
                      "    impl TcpStream {\n"
                      "        pub fn connect() {}\n"
                      "    }\n"
                      "}\n"},
                     {"std/src/thread/mod.rs", "pub fn sleep() {}\n"},
                     {"std/tests/thread.rs", "fn sleep() {}\n"}},
                    "platform modules");
  SnapshotContents spec;
  spec.repo = repo.root();
  shared_home().ensure("platforms", spec);

  const std::pair<std::string, Location> found[] = {
      {"std::fs::File", syntax_at("std/src/fs.rs", 0, 11, 15)},
      {"fs::File::open", syntax_at("std/src/fs.rs", 2, 11, 15)},
      {"sys::unix::fs::File", syntax_at("std/src/sys/unix/fs.rs", 0, 11, 15)},
      {"std::net::TcpStream::connect", syntax_at("std/src/net/tcp.rs", 2, 11, 18)},
      {"l4re::net::TcpStream::connect", syntax_at("std/src/sys/unix/l4re.rs", 3, 15, 22)},
      {"std::thread::sleep", syntax_at("std/src/thread/mod.rs", 0, 7, 12)},
      {"tests::thread::sleep", syntax_at("std/tests/thread.rs", 0, 3, 8)},
  };
  for (const auto& [query, expected] : found) {
    SCOPED_TRACE(query);
    EXPECT_THAT(service_->resolve_definition("platforms", query).locations, ElementsAre(expected));
  }
  // Paths spelled equally well stay a choice.
  EXPECT_EQ(test_support::raised_message<symbols::AmbiguousSymbolError>(
                [&] { service_->resolve_definition("platforms", "File::open"); }, "AmbiguousSymbolError"),
            "'File::open' is ambiguous (2 matches)");
}

TEST_F(NavigationTest, GoNamesMayBeSpelledAsGoWritesThem) {
  // Go names a method by its receiver type in parentheses in method
  // expressions and stack traces ((*Server).Serve, net/http.(*conn).serve),
  // and a package member by the package's import path (net/http.Server);
  // an agent often writes a method as it is called (Serve()).
  test_support::GitRepo repo;
  repo.commit_files({{"server.go",
                      "package http\n"
                      "type Server struct{}\n"
                      "func (srv *Server) Serve() {}\n"
                      "type conn struct{}\n"
                      "func (c conn) serve() {}\n"},
                     {"httputil/proxy.go",
                      "package httputil\n"
                      "type ReverseProxy struct{}\n"
                      "func (p *ReverseProxy) Serve() {}\n"}},
                    "go spellings");
  SnapshotContents spec;
  spec.repo = repo.root();
  shared_home().ensure("gospell", spec);

  const std::pair<std::string, Location> found[] = {
      {"(*Server).Serve", syntax_at("server.go", 2, 19, 24)},
      {"(Server).Serve", syntax_at("server.go", 2, 19, 24)},
      {"http.(*Server).Serve", syntax_at("server.go", 2, 19, 24)},
      {"net/http.(*Server).Serve", syntax_at("server.go", 2, 19, 24)},
      {"net/http.Server", syntax_at("server.go", 1, 5, 11)},
      {"net/http.(*conn).serve", syntax_at("server.go", 4, 14, 19)},
      {"net/http.conn.serve", syntax_at("server.go", 4, 14, 19)},
      {"net/http/httputil.(*ReverseProxy).Serve", syntax_at("httputil/proxy.go", 2, 23, 28)},
  };
  for (const auto& [query, expected] : found) {
    SCOPED_TRACE(query);
    EXPECT_THAT(service_->resolve_definition("gospell", query).locations, ElementsAre(expected));
  }
  // A method named as it is called: its argument list is left out, in
  // either spelling.
  for (const std::string query : {"(*Server).Serve()", "Server.Serve(ctx, l)", "ReverseProxy.Serve()"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(service_->resolve_definition("gospell", query).locations.size(), 1u);
  }
  // The package and the receiver must still name the declaration's own.
  for (const std::string query : {"net/http.(*ReverseProxy).Serve", "(*Client).Serve", "net/http/httputil.Server",
                                   "(*).Serve", "net/", "Serve.()", "()", "Server.Close()"}) {
    EXPECT_EQ(
        test_support::raised_message<symbols::SymbolNotFoundError>(
            [&] { service_->resolve_definition("gospell", query); }, "SymbolNotFoundError"),
        "no symbol named '" + query + "' in this index (searched SCIP definitions and syntax declarations)");
  }
}

TEST_F(NavigationTest, JavaScriptMethodsAreFoundAsTheyAreNamedAndOnce) {
  // A method assigned to a prototype as a named function expression is one
  // function under two declarations (the binding and the function's own
  // name); documentation names it Router#handle.
  test_support::GitRepo repo;
  repo.commit_files({{"router.js",
                      "function Router() {}\n"
                      "Router.prototype.handle = function handle(req) {\n"
                      "  return req;\n"
                      "};\n"
                      "var compile = function compile(p) { return p; };\n"
                      "Router.prototype.match = function match(path) {\n"
                      "  function match(p) { return p; }\n"
                      "  return match(path);\n"
                      "};\n"}},
                    "prototype methods");
  SnapshotContents spec;
  spec.repo = repo.root();
  shared_home().ensure("jsproto", spec);

  const std::pair<std::string, Location> found[] = {
      {"handle", syntax_at("router.js", 1, 17, 23)},
      {"compile", syntax_at("router.js", 4, 4, 11)},
      {"Router#handle", syntax_at("router.js", 1, 17, 23)},
      {"Router.handle", syntax_at("router.js", 1, 17, 23)},
      {"Router.handle()", syntax_at("router.js", 1, 17, 23)},
      {"Router#match", syntax_at("router.js", 5, 17, 22)},
  };
  for (const auto& [query, expected] : found) {
    SCOPED_TRACE(query);
    EXPECT_THAT(service_->resolve_definition("jsproto", query).locations, ElementsAre(expected));
  }
  // A function declared inside the method under the same name is another
  // function.
  EXPECT_EQ(test_support::raised_message<symbols::AmbiguousSymbolError>(
                [&] { service_->resolve_definition("jsproto", "match"); }, "AmbiguousSymbolError"),
            "'match' is ambiguous (2 matches)");
  for (const std::string query : {"Route#handle", "handle#Router"}) {
    EXPECT_EQ(
        test_support::raised_message<symbols::SymbolNotFoundError>(
            [&] { service_->resolve_definition("jsproto", query); }, "SymbolNotFoundError"),
        "no symbol named '" + query + "' in this index (searched SCIP definitions and syntax declarations)");
  }
}

TEST_F(NavigationTest, AClassNameAnswersTheClassRatherThanItsConstructor) {
  // C++ and Java declare a constructor under its class's name, and C++
  // defines it out of line in another file than the class.
  test_support::GitRepo repo;
  repo.commit_files({{"widget.h",
                      "namespace ui {\n"
                      "class Widget {\n"
                      " public:\n"
                      "  Widget();\n"
                      "};\n"
                      "}\n"},
                     {"widget.cpp",
                      "#include \"widget.h\"\n"
                      "namespace ui {\n"
                      "Widget::Widget() {}\n"
                      "}\n"},
                     {"Box.java",
                      "class Box {\n"
                      "  Box() {}\n"
                      "}\n"}},
                    "constructors");
  SnapshotContents spec;
  spec.repo = repo.root();
  shared_home().ensure("constructors", spec);

  const std::pair<std::string, Location> found[] = {
      {"Widget", syntax_at("widget.h", 1, 6, 12)},
      {"ui::Widget", syntax_at("widget.h", 1, 6, 12)},
      {"Box", syntax_at("Box.java", 0, 6, 9)},
      {"Box.Box", syntax_at("Box.java", 1, 2, 5)},
  };
  for (const auto& [query, expected] : found) {
    SCOPED_TRACE(query);
    EXPECT_THAT(service_->resolve_definition("constructors", query).locations, ElementsAre(expected));
  }
  // Named as Class::Class, the constructor's declaration and its definition
  // stay the candidates.
  EXPECT_EQ(
      test_support::raised_message<symbols::AmbiguousSymbolError>(
          [&] { service_->resolve_definition("constructors", "Widget::Widget"); }, "AmbiguousSymbolError"),
      "'Widget::Widget' is ambiguous (2 matches)");
}

TEST_F(NavigationTest, ATemplateClassAnswersItsDefinitionOverItsForwardDeclarations) {
  test_support::GitRepo repo;
  repo.commit_files({{"fwd.h",
                      "namespace ui {\n"
                      "template <typename>\n"
                      "class Matcher;\n"
                      "template <typename T> struct Slot ;\n"
                      "}\n"},
                     {"matcher.h",
                      "namespace ui {\n"
                      "template <typename T>\n"
                      "class Matcher{};\n"
                      "}\n"}},
                    "forward declarations");
  SnapshotContents spec;
  spec.repo = repo.root();
  shared_home().ensure("forwards", spec);

  EXPECT_THAT(service_->resolve_definition("forwards", "Matcher").locations,
              ElementsAre(syntax_at("matcher.h", 2, 6, 13)));
  // A declaration that is all the index holds still answers.
  EXPECT_THAT(service_->resolve_definition("forwards", "Slot").locations,
              ElementsAre(syntax_at("fwd.h", 3, 29, 33)));
}

TEST_F(NavigationTest, ScipNamesMayBeQualifiedByThePackageThatReExportsThem) {
  // Python code names a class by the package that re-exports it
  // (asyncio.Future for Future of asyncio/futures.py, concurrent.futures.
  // ThreadPoolExecutor of concurrent/futures/thread.py); SCIP's dotted paths
  // hold the module that defines it.
  const std::string future = scip_symbol("`aio.futures`/Future#");
  const std::string set_result = scip_symbol("`aio.futures`/Future#set_result().");
  const std::string pool = scip_symbol("`conc.futures.thread`/Pool#");
  const std::string ensure = scip_symbol("`aio.tasks`/ensure().");
  const std::string other_future = scip_symbol("`conc.futures._base`/Future#");
  const std::string lock_event = scip_symbol("`aio.locks`/Event#");
  const std::string queue_event = scip_symbol("`aio.queues`/Event#");
  const auto def = [](const std::string& symbol, std::int32_t line) {
    return test_support::ConverterOccurrence{
        .range = {line, 6, 12}, .symbol = symbol, .symbol_roles = 1, .enclosing_range = {line, 0, line + 1, 0}};
  };
  SnapshotContents spec;
  spec.scip = test_support::ConverterIndex{
      .documents = {{.relative_path = "aio/futures.py", .occurrences = {def(future, 0), def(set_result, 2)}},
                    {.relative_path = "aio/tasks.py", .occurrences = {def(ensure, 0)}},
                    {.relative_path = "aio/locks.py", .occurrences = {def(lock_event, 0)}},
                    {.relative_path = "aio/queues.py", .occurrences = {def(queue_event, 0)}},
                    {.relative_path = "conc/futures/_base.py", .occurrences = {def(other_future, 0)}},
                    {.relative_path = "conc/futures/thread.py", .occurrences = {def(pool, 4)}}}};
  spec.files = {{.file_path = "aio/futures.py"},
                {.file_path = "aio/tasks.py"},
                {.file_path = "aio/locks.py"},
                {.file_path = "aio/queues.py"},
                {.file_path = "conc/futures/_base.py"},
                {.file_path = "conc/futures/thread.py"}};
  shared_home().ensure("reexports", spec);

  const std::pair<std::string, std::string> found[] = {
      {"aio.Future", future},
      {"aio.Future.set_result", set_result},
      {"aio.Future#set_result", set_result},
      {"aio.ensure", ensure},
      {"conc.futures.Pool", pool},
      {"conc.Pool", pool},
  };
  for (const auto& [query, symbol] : found) {
    SCOPED_TRACE(query);
    const auto definition = service_->resolve_definition("reexports", query);
    EXPECT_EQ(definition.symbol, symbol);
    EXPECT_EQ(definition.locations.size(), 1u);
    EXPECT_EQ(service_->find_references("reexports", query).symbol, symbol);
    EXPECT_EQ(service_->call_hierarchy("reexports", query).symbol, symbol);
  }
  // A definition asked for as a method is called.
  for (const std::string query : {"aio.Future.set_result()", "Future#set_result(result)", "ensure()"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(service_->resolve_definition("reexports", query).symbol, query == "ensure()" ? ensure : set_result);
  }
  // The qualifier must name the folder or file of the definition, and the
  // rest the symbol's whole name within its module.
  for (const std::string query : {"aio.set_result", "tasks.Future", "aio.Pool", "thread.Future", "x.aio.Gone"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(
        test_support::raised_message<symbols::SymbolNotFoundError>(
            [&] { service_->resolve_definition("reexports", query); }, "SymbolNotFoundError"),
        "no symbol named '" + query + "' in this index (searched SCIP definitions and syntax declarations)");
    EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                  [&] { service_->find_references("reexports", query); }, "SymbolNotFoundError"),
              "no symbol named '" + query + "' in this index");
  }
  // Two modules of the package define the name.
  EXPECT_EQ(test_support::raised_message<symbols::AmbiguousSymbolError>(
                [&] { service_->resolve_definition("reexports", "aio.Event"); }, "AmbiguousSymbolError"),
            "'aio.Event' is ambiguous (2 matches)");
  try {
    service_->find_references("reexports", "aio.Event");
    ADD_FAILURE() << "aio.Event resolved to one symbol";
  } catch (const symbols::AmbiguousSymbolError& e) {
    EXPECT_EQ(e.total(), 2u);
    ASSERT_EQ(e.candidates().size(), 2u);
    EXPECT_EQ(e.candidates()[0].symbol, lock_event);
    EXPECT_EQ(e.candidates()[1].symbol, queue_event);
    EXPECT_TRUE(e.candidates()[0].location.has_value());
  }
}

TEST_F(NavigationTest, APackageNamesWhatItsInitImports) {
  // Two modules of jwt define encode; jwt/__init__.py imports api_jwt's
  // (from .api_jwt import encode), so jwt.encode is that one. Where the
  // package's __init__.py imports neither (or both), the name stays
  // ambiguous.
  const std::string jws_encode = scip_symbol("`jwt.api_jws`/encode.");
  const std::string jwt_encode = scip_symbol("`jwt.api_jwt`/encode.");
  const std::string jws_decode = scip_symbol("`jwt.api_jws`/decode.");
  const std::string jwt_decode = scip_symbol("`jwt.api_jwt`/decode.");
  const auto def = [](const std::string& symbol, std::int32_t line) {
    return test_support::ConverterOccurrence{
        .range = {line, 0, 6}, .symbol = symbol, .symbol_roles = 1, .enclosing_range = {line, 0, line, 20}};
  };
  const auto import = [](const std::string& symbol, std::int32_t character) {
    return test_support::ConverterOccurrence{.range = {0, character, character + 6}, .symbol = symbol,
                                             .symbol_roles = 2};
  };
  SnapshotContents spec;
  spec.scip = test_support::ConverterIndex{
      .documents = {{.relative_path = "jwt/__init__.py", .occurrences = {import(jwt_encode, 24)}},
                    {.relative_path = "jwt/api_jws.py", .occurrences = {def(jws_encode, 0), def(jws_decode, 1)}},
                    {.relative_path = "jwt/api_jwt.py", .occurrences = {def(jwt_encode, 0), def(jwt_decode, 1)}}}};
  spec.files = {{.file_path = "jwt/__init__.py"}, {.file_path = "jwt/api_jws.py"}, {.file_path = "jwt/api_jwt.py"}};
  shared_home().ensure("initexports", spec);
  EXPECT_EQ(service_->resolve_definition("initexports", "jwt.encode").symbol, jwt_encode);
  EXPECT_EQ(service_->find_references("initexports", "jwt.encode").symbol, jwt_encode);
  EXPECT_EQ(test_support::raised_message<symbols::AmbiguousSymbolError>(
                [&] { service_->resolve_definition("initexports", "jwt.decode"); }, "AmbiguousSymbolError"),
            "'jwt.decode' is ambiguous (2 matches)");
}

TEST_F(NavigationTest, AVariableThatReExportsADeclarationOfItsNameGivesWayToIt) {
  // A package re-exports what its modules declare by binding it to a
  // variable of the same name (loads = decoder.loads), which SCIP defines
  // apart: the declaration answers. Another variable of the name, an alias
  // of another module's declaration (dumps = json.dumps beside an unrelated
  // def dumps), or a lookup without the working copy's text leaves the name
  // ambiguous.
  test_support::GitRepo repo;
  repo.commit_files({{"pkg/__init__.py", "from pkg import decoder\nloads = decoder.loads\nLoader = decoder.Loader\n"},
                     {"pkg/decoder.py", "class Loader:\n    pass\n\n\ndef loads(s):\n    return s\n"},
                     {"pkg/state.py", "Loader = None\n"},
                     {"pkg/compat.py", "import json\ndumps = json.dumps\n"},
                     {"pkg/util.py", "def dumps(s):\n    return s\n"}},
                    "aliases");
  const auto def = [](const std::string& symbol, std::int32_t line, std::int32_t start, std::int32_t end) {
    return test_support::ConverterOccurrence{.range = {line, start, end}, .symbol = symbol, .symbol_roles = 1};
  };
  const std::string loads = scip_symbol("`pkg.decoder`/loads().");
  const std::string loader = scip_symbol("`pkg.decoder`/Loader#");
  SnapshotContents spec;
  spec.repo = repo.root();
  spec.scip = test_support::ConverterIndex{
      .documents = {{.relative_path = "pkg/__init__.py",
                     .occurrences = {def(scip_symbol("pkg/loads."), 1, 0, 5), def(scip_symbol("pkg/Loader."), 2, 0, 6)}},
                    {.relative_path = "pkg/decoder.py", .occurrences = {def(loader, 0, 6, 12), def(loads, 4, 4, 9)}},
                    {.relative_path = "pkg/state.py", .occurrences = {def(scip_symbol("`pkg.state`/Loader."), 0, 0, 6)}},
                    {.relative_path = "pkg/compat.py", .occurrences = {def(scip_symbol("`pkg.compat`/dumps."), 1, 0, 5)}},
                    {.relative_path = "pkg/util.py", .occurrences = {def(scip_symbol("`pkg.util`/dumps()."), 0, 4, 9)}}}};
  shared_home().ensure("aliases", spec);
  EXPECT_EQ(service_->resolve_definition("aliases", "loads", repo.root()).symbol, loads);
  try {
    service_->resolve_definition("aliases", "Loader", repo.root());
    ADD_FAILURE() << "Loader answered one candidate";
  } catch (const symbols::AmbiguousSymbolError& e) {
    std::vector<std::string> kept;
    for (const auto& c : e.candidates()) kept.push_back(c.symbol);
    EXPECT_THAT(kept, ElementsAre(loader, scip_symbol("`pkg.state`/Loader.")));
  }
  try {
    service_->resolve_definition("aliases", "dumps", repo.root());
    ADD_FAILURE() << "dumps answered one candidate";
  } catch (const symbols::AmbiguousSymbolError& e) {
    EXPECT_EQ(e.candidates().size(), 2U);
  }
  EXPECT_THROW(service_->resolve_definition("aliases", "loads"), symbols::AmbiguousSymbolError);
}

TEST_F(NavigationTest, APointerReceiverNamesNoInterfacesMethod) {
  // database/sql declares Rows.Next with a pointer receiver, and its driver
  // package an interface Rows with a method Next.
  test_support::GitRepo repo;
  repo.commit_files({{"sql.go", "package sql\ntype Rows struct{}\nfunc (rs *Rows) Next() bool { return false }\n"},
                     {"driver/driver.go", "package driver\ntype Rows interface {\n\tNext() bool\n}\n"}},
                    "rows");
  SnapshotContents spec;
  spec.repo = repo.root();
  shared_home().ensure("gorows", spec);
  for (const std::string query : {"(*Rows).Next", "(*Rows).Next()"}) {
    SCOPED_TRACE(query);
    EXPECT_THAT(service_->resolve_definition("gorows", query).locations, ElementsAre(syntax_at("sql.go", 2, 16, 20)));
  }
  // A method expression of an interface type is written without the "*".
  for (const std::string query : {"(Rows).Next", "Rows.Next"}) {
    SCOPED_TRACE(query);
    EXPECT_THROW(service_->resolve_definition("gorows", query), symbols::AmbiguousSymbolError);
  }
}

TEST_F(NavigationTest, PackageStatementsGiveWayAndEachPackageIsListedOnce) {
  // Every file of a Go or Java package states its package: a lookup of
  // main means the function main rather than the clause of each of the
  // many files of package main, and a name of several packages lists each
  // package once.
  test_support::GitRepo repo;
  std::vector<std::pair<std::string, std::string>> files = {
      {"main.go", "package main\n\nfunc main() {}\n"},
      {"cover/cover.go", "package main\n\nfunc main() {}\n"},
      {"java/net/http/HttpClient.java", "package java.net.http;\n\nclass HttpClient {}\n"},
      {"module-info.java", "module java.net.http {\n}\n"},
      {"jdk/internal/net/http/Impl.java", "package jdk.internal.net.http;\n\nclass Impl {}\n"},
      {"jdk/internal/net/http/Stream.java", "package jdk.internal.net.http;\n\nclass Stream {}\n"},
      {"a/util/u.go", "package util\n"},
      {"b/util/u.go", "package util\n"},
      {"b/util/v.go", "package util\n"},
  };
  for (int i = 0; i < 12; ++i) {
    files.emplace_back("file" + std::to_string(10 + i) + ".go", "package main\n\nvar x" + std::to_string(i) + " = 1\n");
    files.emplace_back("cover/file" + std::to_string(10 + i) + ".go", "package main\n");
  }
  repo.commit_files(files, "packages");
  SnapshotContents spec;
  spec.repo = repo.root();
  shared_home().ensure("packages", spec);

  const auto listed = [&](const std::string& query) {
    try {
      service_->resolve_definition("packages", query);
    } catch (const symbols::AmbiguousSymbolError& e) {
      std::vector<std::string> where;
      for (const auto& c : e.candidates()) where.push_back(c.dotted_path + " " + c.location->path);
      where.push_back(std::to_string(e.total()));
      return where;
    }
    return std::vector<std::string>{"answered"};
  };
  EXPECT_THAT(listed("main"), ElementsAre("main.main cover/cover.go", "main.main main.go", "2"));
  EXPECT_THAT(listed("http"), ElementsAre("java.net.http java/net/http/HttpClient.java", "java.net.http module-info.java",
                                          "jdk.internal.net.http jdk/internal/net/http/Impl.java", "3"));
  // One package's statements stay, one per file.
  EXPECT_THAT(listed("jdk.internal.net.http"),
              ElementsAre("jdk.internal.net.http jdk/internal/net/http/Impl.java",
                          "jdk.internal.net.http jdk/internal/net/http/Stream.java", "2"));
  EXPECT_EQ(listed("main.main").back(), "2");
  // Two Go packages of one name, in two folders, are two packages.
  EXPECT_THAT(listed("util"), ElementsAre("util a/util/u.go", "util b/util/u.go", "2"));
}

TEST_F(NavigationTest, PhpNamesMayBeQualifiedByTheirNamespace) {
  // PHP code names a class by its namespace (\phpseclib\Crypt\RSA,
  // App\Models\User::save), while a declaration is qualified by the first
  // part of its namespace alone (phpseclib.RSA).
  test_support::GitRepo repo;
  repo.commit_files({{"src/Crypt/RSA.php",
                      "<?php\n"
                      "namespace phpseclib\\Crypt;\n"
                      "\n"
                      "class RSA\n"
                      "{\n"
                      "    function encrypt($m)\n"
                      "    {\n"
                      "    }\n"
                      "}\n"},
                     {"src/Net/SSH2.php",
                      "<?php\n"
                      "namespace phpseclib\\Net;\n"
                      "\n"
                      "class SSH2\n"
                      "{\n"
                      "    function login()\n"
                      "    {\n"
                      "    }\n"
                      "}\n"},
                     {"lib/Crypt/RSA.php",
                      "<?php\n"
                      "namespace other\\Crypt;\n"
                      "\n"
                      "class RSA\n"
                      "{\n"
                      "}\n"},
                     {"src/Widget.php",
                      "<?php\n"
                      "class Widget\n"
                      "{\n"
                      "}\n"}},
                    "php");
  SnapshotContents spec;
  spec.repo = repo.root();
  shared_home().ensure("php", spec);

  const std::pair<std::string, Location> found[] = {
      {"phpseclib\\Crypt\\RSA::encrypt", syntax_at("src/Crypt/RSA.php", 5, 13, 20)},
      {"\\phpseclib\\Crypt\\RSA", syntax_at("src/Crypt/RSA.php", 3, 6, 9)},
      {"\\other\\Crypt\\RSA", syntax_at("lib/Crypt/RSA.php", 3, 6, 9)},
      {"phpseclib\\Net\\SSH2::login", syntax_at("src/Net/SSH2.php", 5, 13, 18)},
      // A method as PHP calls it.
      {"phpseclib\\Net\\SSH2->login", syntax_at("src/Net/SSH2.php", 5, 13, 18)},
      {"SSH2->login", syntax_at("src/Net/SSH2.php", 5, 13, 18)},
      {"\\Widget", syntax_at("src/Widget.php", 1, 6, 12)},
  };
  for (const auto& [query, expected] : found) {
    SCOPED_TRACE(query);
    EXPECT_THAT(service_->resolve_definition("php", query).locations, ElementsAre(expected));
  }
  // Without the working copy's text a namespace relative to another one
  // cannot be told from the snapshot, and the rest must be the
  // declaration's whole name.
  for (const std::string query :
       {"Crypt\\RSA", "\\phpseclib\\Crypt\\RSA::decrypt", "\\RSA", "\\", "phpseclib\\", "\\\\RSA"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(
        test_support::raised_message<symbols::SymbolNotFoundError>(
            [&] { service_->resolve_definition("php", query); }, "SymbolNotFoundError"),
        "no symbol named " + common::repr(query) +
            " in this index (searched SCIP definitions and syntax declarations)");
  }

  // With it, each declaration's whole namespace is read from its namespace
  // statement: a name may begin inside a namespace, as code writes it after
  // a use statement, and every part of the name must be the namespace's.
  const std::pair<std::string, Location> relative[] = {
      {"Net\\SSH2::login", syntax_at("src/Net/SSH2.php", 5, 13, 18)},
      {"Net\\SSH2->login", syntax_at("src/Net/SSH2.php", 5, 13, 18)},
      {"phpseclib\\Crypt\\RSA", syntax_at("src/Crypt/RSA.php", 3, 6, 9)},
      {"\\other\\Crypt\\RSA", syntax_at("lib/Crypt/RSA.php", 3, 6, 9)},
      {"\\Widget", syntax_at("src/Widget.php", 1, 6, 12)},
  };
  for (const auto& [query, expected] : relative) {
    SCOPED_TRACE(query);
    EXPECT_THAT(service_->resolve_definition("php", query, repo.root()).locations, ElementsAre(expected));
  }
  EXPECT_THROW(service_->resolve_definition("php", "Crypt\\RSA", repo.root()), symbols::AmbiguousSymbolError);
  for (const std::string query : {"\\phpseclib\\Net\\RSA", "phpseclib\\Other\\RSA", "\\Crypt\\RSA",
                                  "Net\\SSH2::encrypt", "Crypt\\Widget"}) {
    SCOPED_TRACE(query);
    EXPECT_THROW(service_->resolve_definition("php", query, repo.root()), symbols::SymbolNotFoundError);
  }
}

TEST_F(NavigationTest, ScipMembersMayBeNamedWithHashOrTheLanguagesSeparator) {
  // Documentation names a member Greeter#greet, C++ and Rust Greeter::greet;
  // SCIP's dotted paths read Greeter.greet.
  for (const std::string query : {"Greeter#greet", "Greeter::greet", "app::Greeter::greet", "Greeter<T>#greet"}) {
    SCOPED_TRACE(query);
    const auto found = service_->resolve_definition("nav", query);
    EXPECT_EQ(found.symbol, GREET);
    EXPECT_THAT(found.locations, ElementsAre(scip_at("src/app.py", 1, 8, 13)));
    EXPECT_EQ(service_->find_references("nav", query).symbol, GREET);
    EXPECT_EQ(service_->call_hierarchy("nav", query).symbol, GREET);
  }
  // A miss quotes the name as written.
  EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                [&] { service_->find_references("nav", "Greeter#gone"); }, "SymbolNotFoundError"),
            "no symbol named 'Greeter#gone' in this index");
  EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                [&] { service_->resolve_definition("nav", "Greeter#gone"); }, "SymbolNotFoundError"),
            "no symbol named 'Greeter#gone' in this index (searched SCIP definitions and syntax declarations)");
}

TEST_F(NavigationTest, ALeadingScopeOperatorNamesTheDeclarationQualifiedExactlySo) {
  // C++ code names a class from the global scope (::testing::Test) where a
  // namespace of the same name also nests in another one. One Python file
  // has SCIP data, so that the SCIP-only tools look for the name.
  test_support::GitRepo repo;
  repo.commit_files({{"src/app.py", "class Greeter:\n    pass\n"},
                     {"src/t.cpp",
                      "namespace testing {\n"
                      "class Test {};\n"
                      "}\n"
                      "namespace mine {\n"
                      "namespace testing {\n"
                      "class Test {};\n"
                      "}\n"
                      "}\n"
                      "void run() {}\n"}},
                    "scopes");
  SnapshotContents spec;
  spec.repo = repo.root();
  spec.scip =
      test_support::ConverterIndex{.documents = {{.relative_path = "src/app.py",
                                                  .occurrences = {{.range = {0, 6, 13},
                                                                   .symbol = scip_symbol("`app`/Greeter#"),
                                                                   .symbol_roles = 1,
                                                                   .enclosing_range = {0, 0, 1, 8}}}}}};
  shared_home().ensure("scopes", spec);

  const std::pair<std::string, Location> found[] = {
      {"::testing::Test", syntax_at("src/t.cpp", 1, 6, 10)},
      {"::mine::testing::Test", syntax_at("src/t.cpp", 5, 6, 10)},
      {"::mine::testing.Test", syntax_at("src/t.cpp", 5, 6, 10)},
      {"::run", syntax_at("src/t.cpp", 8, 5, 8)},
  };
  for (const auto& [query, expected] : found) {
    SCOPED_TRACE(query);
    EXPECT_THAT(service_->resolve_definition("scopes", query).locations, ElementsAre(expected));
  }
  // Without the operator both classes end with the name.
  EXPECT_EQ(test_support::raised_message<symbols::AmbiguousSymbolError>(
                [&] { service_->resolve_definition("scopes", "testing::Test"); }, "AmbiguousSymbolError"),
            "'testing::Test' is ambiguous (2 matches)");
  for (const std::string query : {"::Test", "::", "::Greeter"}) {
    EXPECT_EQ(
        test_support::raised_message<symbols::SymbolNotFoundError>(
            [&] { service_->resolve_definition("scopes", query); }, "SymbolNotFoundError"),
        "no symbol named '" + query + "' in this index (searched SCIP definitions and syntax declarations)");
  }
  // A SCIP-only tool says that the declaration has no SCIP data.
  EXPECT_THAT(
      refusal([&] { service_->find_references("scopes", "::testing::Test"); }),
      ElementsAre("findReferences", StartsWith("'::testing::Test' is declared in src/t.cpp, which has no"),
                  "no SCIP data for the files that declare the name", _));
}

TEST_F(NavigationTest, SnapshotsWithoutOneFamilyOfTables) {
  // Syntax tables only: a full SCIP symbol is just a name.
  auto widget = service_->resolve_definition("plain", "Widget");
  EXPECT_EQ(widget.symbol, WIDGET_ID);
  EXPECT_THAT(test_support::raised_message<symbols::SymbolNotFoundError>(
                  [&] { service_->resolve_definition("plain", GREETER); }, "SymbolNotFoundError"),
              HasSubstr("(searched SCIP definitions and syntax declarations)"));
  // Without SCIP tables every declaration is uncovered, src/app.py's too.
  EXPECT_EQ(service_->resolve_definition("plain", "Hidden").symbol, HIDDEN_ID);

  // No syntax tables: the symbol grammar resolves, SCIP answers.
  auto legacy = service_->resolve_definition("legacy", "helper");
  EXPECT_EQ(legacy.symbol, HELPER);
  EXPECT_THAT(legacy.locations, ElementsAre(scip_at("src/util.py", 0, 4, 10)));
}

TEST_F(NavigationTest, GetDefinitionsAndResolveSymbolUseScipOnly) {
  auto defs = service_->get_definitions("nav", "Dup");
  EXPECT_THAT(defs.locations, ElementsAre(scip_at("a/z.py", 5, 1, 4), scip_at("a/z.py", 5, 8, 11),
                                          scip_at("a/z.py", 9, 2, 5), scip_at("b/a.py", 1, 6, 9)));
  EXPECT_EQ(defs.freshness.commit, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_THROW(service_->get_definitions("nav", "Widget"), symbols::SymbolNotFoundError);

  EXPECT_EQ(service_->resolve_symbol("nav", "greet"), GREET);
  EXPECT_EQ(service_->resolve_symbol("nav", GREET), GREET);
  EXPECT_THROW(service_->resolve_symbol("nav", "nothing"), symbols::SymbolNotFoundError);
  EXPECT_TRUE(service_->connection("nav") != nullptr);
}

TEST_F(NavigationTest, FindReferencesListsEveryOccurrence) {
  // The definition site counts; two references on one line stay two.
  auto helper = service_->find_references("nav", "helper");
  EXPECT_EQ(helper.symbol, HELPER);
  EXPECT_THAT(helper.locations,
              ElementsAre(scip_at("src/app.py", 2, 8, 14), scip_at("src/app.py", 2, 20, 26),
                          scip_at("src/util.py", 0, 4, 10), scip_at("src/util.py", 1, 12, 18)));
  EXPECT_EQ(helper.freshness.freshness, models::Freshness::FRESH);

  // A resolvable symbol without occurrences: an empty answer, not a refusal.
  auto unused = service_->find_references("nav", "Unused");
  EXPECT_EQ(unused.symbol, UNUSED);
  EXPECT_THAT(unused.locations, IsEmpty());
}

TEST_F(NavigationTest, FindReferencesRefusals) {
  // A syntax identifier is refused even where SCIP data exists.
  EXPECT_THAT(refusal([&] { service_->find_references("nav", "syntax:a.b"); }),
              ElementsAre("findReferences",
                          "'syntax:a.b' is a syntax identifier: findReferences requires real SCIP "
                          "occurrence data and never treats a syntax name match as a reference.",
                          "syntax identifiers carry no SCIP occurrence data", "trevik reindex nav --scip"));
  // The syntax-identifier test comes before the facts test.
  EXPECT_THAT(refusal([&] { service_->find_references("plain", WIDGET_ID); })[2],
              "syntax identifiers carry no SCIP occurrence data");
  // No occurrence data: refused before resolution, for any name.
  for (const std::string name : {"helper", "does-not-exist"}) {
    EXPECT_THAT(refusal([&] { service_->find_references("plain", name); }),
                ElementsAre("findReferences",
                            "findReferences is unavailable for plain: no SCIP occurrence data in "
                            "this snapshot",
                            "no SCIP occurrence data in this snapshot", "trevik reindex plain --scip"));
  }
  // Another capitalisation is no syntax identifier: it goes on to resolution.
  EXPECT_THROW(service_->find_references("nav", "Syntax:a.b"), symbols::SymbolNotFoundError);
}

TEST_F(NavigationTest, OccurrencesOfOneSymbolInPathAndChunkOrder) {
  auto conn = service_->connection("nav");
  auto places = [](const auto& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) {
      out.push_back(p.path + ":" + std::to_string(p.occurrence.range[0]) + ":" +
                    std::to_string(p.occurrence.range[1]));
    }
    return out;
  };
  // The symbol spelled with another case in the same chunk never comes out.
  EXPECT_THAT(places(detail::occurrences_for_symbol(*conn, HELPER)),
              ElementsAre("src/app.py:2:8", "src/app.py:2:20", "src/util.py:0:4", "src/util.py:1:12"));
  // The role filter picks chunks: the defining chunk brings its reference.
  EXPECT_THAT(places(detail::occurrences_for_symbol(*conn, HELPER, plinwick::SymbolRoles::DEFINITION)),
              ElementsAre("src/util.py:0:4", "src/util.py:1:12"));
  EXPECT_THAT(detail::occurrences_for_symbol(*conn, HELPER, 0), IsEmpty());
  EXPECT_THAT(detail::occurrences_for_symbol(*conn, scip_symbol("`util`/nothing()."), 1), IsEmpty());

  // One chunk per line: chunk order inside a file, with document ids.
  auto overlap = service_->connection("overlap");
  std::vector<std::string> with_doc;
  for (const auto& item : detail::occurrences_for_symbol_with_doc(*overlap, CALLEE)) {
    with_doc.push_back(std::to_string(item.document_id) + " " + item.path + ":" +
                       std::to_string(item.occurrence.range[0]));
  }
  EXPECT_THAT(with_doc, ElementsAre("1 c/one.py:1", "1 c/one.py:3", "2 c/two.py:1"));
}

TEST_F(NavigationTest, CorruptBlobsFailTheRequest) {
  const auto db_path = shared_home().publish("corrupt", main_scenario());
  {
    auto db = common::Database::open(db_path, common::Database::Mode::ReadWrite);
    db.exec(
        "UPDATE chunks SET occurrences = x'0102' WHERE document_id = "
        "(SELECT id FROM documents WHERE relative_path = 'src/util.py')");
    db.prepare("UPDATE global_symbols SET relationships = x'0102' WHERE symbol = ?").bind(1, CHILD).run();
  }
  EXPECT_THROW(service_->find_references("corrupt", "helper"), OccurrenceDecodeError);
  EXPECT_THROW(service_->resolve_definition("corrupt", "helper"), OccurrenceDecodeError);
  EXPECT_THROW(service_->get_document_symbols("corrupt", "src/util.py"), OccurrenceDecodeError);
  EXPECT_THROW(service_->call_hierarchy("corrupt", GREET), OccurrenceDecodeError);
  // The subtype scan decodes every relationship list.
  EXPECT_THROW(service_->type_hierarchy("corrupt", "Greeter"), OccurrenceDecodeError);
  // Requests that read only sound blobs still answer.
  EXPECT_EQ(service_->get_document_symbols("corrupt", "src/app.py").entries->size(), 3u);
  EXPECT_EQ(service_->find_references("corrupt", "Greeter").locations.size(), 2u);
}

TEST_F(NavigationTest, NothingPublishedRaisesIndexNotFound) {
  EXPECT_THROW(service_->connection("nothing"), IndexNotFoundError);
  EXPECT_THROW(service_->resolve_symbol("nothing", "x"), IndexNotFoundError);
  EXPECT_THROW(service_->get_definitions("nothing", "x"), IndexNotFoundError);
  EXPECT_THROW(service_->find_references("nothing", "x"), IndexNotFoundError);
  EXPECT_THROW(service_->resolve_definition("nothing", "x"), IndexNotFoundError);
  EXPECT_THROW(service_->get_document_symbols("nothing", "x"), IndexNotFoundError);
  EXPECT_THROW(service_->call_hierarchy("nothing", "x"), IndexNotFoundError);
  EXPECT_THROW(service_->type_hierarchy("nothing", "x"), IndexNotFoundError);
  auto status = service_->get_index_status("nothing");
  EXPECT_FALSE(status.indexed);
  EXPECT_EQ(status.freshness.freshness, models::Freshness::UNKNOWN);
}

}  // namespace
}  // namespace trevik::query
