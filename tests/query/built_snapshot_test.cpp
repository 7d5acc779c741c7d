// A snapshot whose syntax tables come from the real capture and syntax build
// of a git working copy, merged into converter tables that cover one file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "query/candidates.hpp"
#include "query/query.hpp"
#include "query/service_fixture.hpp"
#include "support/errors.hpp"
#include "support/temp_repo.hpp"
#include "symbols/symbols.hpp"

namespace trevik::query {
namespace {

using namespace ::testing;
using namespace fixture;
using models::Position;
using models::Range;

const std::string GREETER = scip_symbol("`app`/Greeter#");

// Expects goToDefinition of `name` to answer one location: in `path` (any
// file when empty) at the zero-based `line`.
void expect_definition_at(QueryService& service, const std::string& repo, const std::string& name,
                          const std::filesystem::path& working_copy, const std::string& path, std::int64_t line) {
  SCOPED_TRACE(name);
  const auto answer = service.resolve_definition(repo, name, working_copy);
  ASSERT_EQ(answer.locations.size(), 1u);
  if (!path.empty()) {
    EXPECT_EQ(answer.locations[0].path, path);
  }
  EXPECT_EQ(answer.locations[0].range.start.line, line);
}

class BuiltSnapshotTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    repo_ = new test_support::GitRepo();
    repo_->commit_files({{"src/app.py", "class Greeter:\n    def greet(self):\n        return 1\n"},
                         {"src/plain.py",
                          "import os\n\n\nclass Widget:\n    def render(self):\n"
                          "        return \"\xc3\xbc\"\n"},
                         {"notes.txt", "plain text\n"}},
                        "sources");
    SnapshotContents spec;
    spec.repo = repo_->root();
    spec.scip =
        test_support::ConverterIndex{.documents = {{.relative_path = "src/app.py",
                                                    .occurrences = {{.range = {0, 6, 13},
                                                                     .symbol = GREETER,
                                                                     .symbol_roles = 1,
                                                                     .enclosing_range = {0, 0, 2, 16}}}}}};
    shared_home().publish("built", spec, {.commit_sha = repo_->head()});
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  static test_support::GitRepo* repo_;
};

test_support::GitRepo* BuiltSnapshotTest::repo_ = nullptr;

TEST_F(BuiltSnapshotTest, RoutesEachFileByItsCoverage) {
  const auto app = service_->get_document_symbols("built", "src/app.py");
  ASSERT_TRUE(app.entries);
  EXPECT_EQ(app.coverage, std::nullopt);
  ASSERT_EQ(app.entries->size(), 1u);
  EXPECT_EQ(app.entries->front().symbol, GREETER);
  EXPECT_EQ(app.entries->front().source, std::nullopt);

  const auto plain = service_->get_document_symbols("built", "src/plain.py");
  ASSERT_TRUE(plain.entries) << plain.error.value_or("");
  ASSERT_TRUE(plain.coverage);
  EXPECT_EQ(plain.coverage->state, "complete");
  EXPECT_EQ(plain.coverage->parsed, 2);
  EXPECT_EQ(plain.coverage->unsupported, 1);
  ASSERT_EQ(plain.entries->size(), 2u);
  const auto& widget = (*plain.entries)[0];
  const auto& render = (*plain.entries)[1];
  EXPECT_EQ(widget.displayName, "Widget");
  EXPECT_EQ(widget.kind, "TYPE");
  EXPECT_EQ(widget.selectionRange, (Range{.start = Position{3, 6}, .end = Position{3, 12}}));
  EXPECT_EQ(widget.range.start, (Position{3, 0}));
  EXPECT_EQ(widget.parentSymbol, std::nullopt);
  EXPECT_THAT(widget.symbol, StartsWith("syntax:"));
  EXPECT_EQ(render.displayName, "render");
  EXPECT_EQ(render.kind, "METHOD");
  EXPECT_EQ(render.parentSymbol, widget.symbol);
  EXPECT_EQ(render.positionEncoding, "utf-8");

  const auto notes = service_->get_document_symbols("built", "notes.txt");
  EXPECT_EQ(notes.entries, std::nullopt);
  ASSERT_TRUE(notes.coverage);
  EXPECT_EQ(notes.coverage->state, "unsupported");
  EXPECT_THAT(notes.error.value_or(""), StartsWith("'notes.txt' has no supported syntax grammar ("));

  // The declaration is a definition target; its id routes back to it.
  const auto definition = service_->resolve_definition("built", "Widget");
  EXPECT_EQ(definition.symbol, widget.symbol);
  ASSERT_EQ(definition.locations.size(), 1u);
  EXPECT_EQ(definition.locations[0].path, "src/plain.py");
  EXPECT_EQ(definition.locations[0].range, *widget.selectionRange);
  EXPECT_EQ(service_->resolve_definition("built", widget.symbol).locations, definition.locations);
  // SCIP data for one file never turns a syntax name into a reference: the
  // name is declared where SCIP has no data, and the caller is told so.
  EXPECT_THROW(service_->find_references("built", "Widget"), CapabilityUnavailableError);
  EXPECT_EQ(service_->resolve_definition("built", "Greeter").symbol, GREETER);
  EXPECT_EQ(service_->get_index_status("built", repo_->root().string()).freshness.freshness,
            models::Freshness::FRESH);
}

// C sources: a function declared in a header and defined in a .c file, a
// struct named by a forward declaration, fields and parameters before its
// definition, a function that is only declared, and a prototype that a
// macro cuts short.
// A suite over one working copy of sources, published once for its tests.
class PublishedSourcesTest : public ServiceTest {
 protected:
  static void publish_sources(const std::string& slug,
                              const std::vector<std::pair<std::string, std::string>>& files) {
    repo_ = std::make_unique<test_support::GitRepo>();
    repo_->commit_files(files, "sources");
    shared_home().publish(slug, {.repo = repo_->root()}, {.commit_sha = repo_->head()});
  }
  static void TearDownTestSuite() { repo_.reset(); }
  static inline std::unique_ptr<test_support::GitRepo> repo_;
};

class CDeclarationsTest : public PublishedSourcesTest {
 protected:
  static void SetUpTestSuite() {
    publish_sources(
        "cdecl",
        {{"include/api.h",
          "struct point;\nint add (int a, int b);\nextern int only_declared (struct point *p);\n"
          "extern void qsort (void *base, size_t n) __nonnull ((1, 2));\n"},
         {"src/qsort.c", "void\nqsort (void *base, size_t n)\n{\n  sort (base, n, NULL);\n}\n"},
         {"src/add.c",
          "#include \"api.h\"\nstruct point { int x; struct point *next; };\n\n"
          "int\nadd (int a, int b)\n{\n  return a + b;\n}\nint only_declared (struct point *p);\n"
          "union value { int i; float f; };\nenum color { RED };\n"}});
  }
};

TEST_F(CDeclarationsTest, DefinitionsComeBeforeDeclarationsThatOnlyNameThem) {
  struct Case {
    const char* name;
    std::string path;
    std::int64_t line;
  };
  // The attribute macro ends the parse of qsort's prototype before its ";".
  for (const Case& c : {Case{"add", "src/add.c", 4}, Case{"point", "src/add.c", 1}, Case{"qsort", "src/qsort.c", 1}}) {
    SCOPED_TRACE(c.name);
    const auto found = service_->resolve_definition("cdecl", c.name, repo_->root());
    ASSERT_EQ(found.locations.size(), 1u);
    EXPECT_EQ(found.locations[0].path, c.path);
    EXPECT_EQ(found.locations[0].range.start.line, c.line);
  }
  // A name that nothing defines keeps its declarations.
  try {
    service_->resolve_definition("cdecl", "only_declared", repo_->root());
    ADD_FAILURE() << "only_declared answered one of its two prototypes";
  } catch (const symbols::AmbiguousSymbolError& e) {
    EXPECT_EQ(e.total(), 2u);
  }
  // A bodiless struct is told from its span; a prototype only from its text,
  // so without the working copy it stands beside the definition.
  EXPECT_EQ(service_->resolve_definition("cdecl", "point").locations[0].path, "src/add.c");
  EXPECT_THROW(service_->resolve_definition("cdecl", "add"), symbols::AmbiguousSymbolError);
}

TEST_F(CDeclarationsTest, ATypeMayBeNamedWithItsTagKeyword) {
  // C code names a struct, union or enum type by its keyword and tag.
  const std::pair<std::string, std::int64_t> found[] = {
      {"struct point", 1}, {"union value", 9}, {"enum color", 10}};
  for (const auto& [name, line] : found) expect_definition_at(*service_, "cdecl", name, repo_->root(), "src/add.c", line);
  for (const std::string name : {"struct nothing", "struct "}) {
    EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                  [&] { service_->resolve_definition("cdecl", name, repo_->root()); }, "SymbolNotFoundError"),
              "no symbol named '" + name + "' in this index (searched SCIP definitions and syntax declarations)");
  }
}

TEST_F(CDeclarationsTest, AFileChangedSinceTheSnapshotIsNotReadForItsPrototypes) {
  // The header's bytes no longer hash as indexed: its declaration's span may
  // point anywhere, so it counts as a definition.
  test_support::GitRepo changed;
  changed.commit_files(
      {{"api.h", "int add (int a, int b);\n"}, {"add.c", "int add (int a, int b) { return a; }\n"}},
      "sources");
  shared_home().publish("cdecl-changed", {.repo = changed.root()}, {.commit_sha = changed.head()});
  // A lookup keeps what it read of a file only when the file was written in
  // an earlier second: wait for the next one, so that it is kept here.
  const auto written = std::filesystem::last_write_time(changed.root() / "api.h");
  while (std::filesystem::file_time_type::clock::now() - written < std::chrono::milliseconds(1100)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(service_->resolve_definition("cdecl-changed", "add", changed.root()).locations[0].path, "add.c");
  changed.write("api.h", "/* moved */ int add (int a, int b);\n");
  try {
    service_->resolve_definition("cdecl-changed", "add", changed.root());
    ADD_FAILURE() << "a prototype in a changed file was left out";
  } catch (const symbols::AmbiguousSymbolError& e) {
    EXPECT_EQ(e.total(), 2u);
  }
  // What the first lookup read no longer holds for the changed file, nor
  // does the answer for the changed bytes once the indexed ones are back.
  changed.write("api.h", "int add (int a, int b);\n");
  EXPECT_EQ(service_->resolve_definition("cdecl-changed", "add", changed.root()).locations[0].path, "add.c");
}

// C++ sources: a class template whose member is defined outside the class,
// special members defined as defaulted or deleted, and an assignment that
// another class only declares.
class CppMembersTest : public PublishedSourcesTest {
 protected:
  static void SetUpTestSuite() {
    publish_sources(
        "cppmembers",
        {{"box.hpp", "template <typename T>\nclass box {\n public:\n  T get();\n};\n"},
         {"box_impl.hpp", "template <typename T>\nT box<T>::get() { return T(); }\n"},
         {"widget.hpp",
          "class widget {\n public:\n  widget(int size) {}\n  widget(const widget &) = delete;\n"
          "  widget &operator=(const widget &) = default;\n  ~widget() = default;\n};\n"},
         {"gadget.hpp", "class gadget {\n public:\n  gadget &operator=(const gadget &);\n};\n"},
         // Headers that are C++ by their content.
         {"shapes/base.h", "class Base {\n public:\n  void run() {}\n};\n"},
         {"shapes/derived.h", "class Derived : public Base {\n};\n"},
         // A macro between the parameters and the body.
         {"mock.h",
          "class Mock {\n public:\n  static bool Verify(void* mock) LOCKS_EXCLUDED_(mu);\n"
          "  static void Clear(void* mock) LOCKS_EXCLUDED_(mu) NO_THREAD_SAFETY_ANALYSIS;\n};\n"},
         {"mock.cc",
          "#include \"mock.h\"\nbool Mock::Verify(void* mock)\n    LOCKS_EXCLUDED_(mu) {\n  return true;\n}\n"
          "void Mock::Clear(void* mock) NO_THREAD_SAFETY_ANALYSIS\n    LOCKS_EXCLUDED_(mu)\n{\n}\n"}});
  }
};

TEST_F(CppMembersTest, ADefinitionAnswersBeforeTheDeclarationsThatOnlyNameIt) {
  // box.get finds the class's declaration as written, and its definition,
  // qualified box<T>.get, in the plain spelling.
  expect_definition_at(*service_, "cppmembers", "box.get", repo_->root(), "box_impl.hpp", 1);
  // A defaulted or deleted member gives way to one with a body, and defines
  // what a mere declaration only names.
  expect_definition_at(*service_, "cppmembers", "widget.widget", repo_->root(), "widget.hpp", 2);
  expect_definition_at(*service_, "cppmembers", "operator=", repo_->root(), "widget.hpp", 4);
  // A member is found on the base that a C++ header's class names.
  expect_definition_at(*service_, "cppmembers", "Derived.run", repo_->root(), "shapes/base.h", 2);
  const auto conn = service_->connection("cppmembers");
  const auto declares_only = [&](const std::string& name) {
    return declares_without_defining(*conn, service_->resolve_definition("cppmembers", name, repo_->root()).symbol,
                                     repo_->root());
  };
  EXPECT_FALSE(declares_only("~widget"));
  EXPECT_TRUE(declares_only("gadget.operator="));
  // Macros after the parameters cut a definition's parse short of its
  // body, which still follows them; in the prototypes a ";" follows.
  expect_definition_at(*service_, "cppmembers", "Mock::Verify", repo_->root(), "mock.cc", 1);
  expect_definition_at(*service_, "cppmembers", "Mock::Clear", repo_->root(), "mock.cc", 5);
}

TEST_F(ServiceTest, OverloadsNamedAsCalledAreToldApartByTheirArguments) {
  test_support::GitRepo repo;
  repo.commit_files({{"time/LocalDate.java",
                      "package time;\n"
                      "import java.time.Month;\n"
                      "public final class LocalDate {\n"
                      "  public static LocalDate of(int year, Month month, int dayOfMonth) { return null; }\n"
                      "  public static LocalDate of(int year, int month, int dayOfMonth) { return null; }\n"
                      "  public static LocalDate now() { return null; }\n"
                      "  public static LocalDate now(java.time.ZoneId zone) { return null; }\n"
                      "  public static LocalDate now(Clock clock) { return null; }\n"
                      "  public static LocalDate max(final LocalDate... dates) { return null; }\n"
                      "  public static LocalDate max(@Nullable Map<String, List<LocalDate>> all) { return null; }\n"
                      "}\n"}},
                    "overloads");
  shared_home().publish("overloads", {.repo = repo.root()}, {.commit_sha = repo.head()});
  const std::pair<std::string, std::int64_t> found[] = {
      {"LocalDate.of(int, Month, int)", 3},
      {"LocalDate.of(int,int,int)", 4},
      {"of(int year, java.time.Month month, int day)", 3},
      {"LocalDate.now()", 5},
      {"now(ZoneId)", 6},
      {"now(clock)", 7},  // a parameter's name
      {"max(LocalDate[])", 8},
      {"max(LocalDate...)", 8},
      {"max(Map<String, List<LocalDate>>)", 9},
      {"max(a, b, c)", 8},
  };
  for (const auto& [name, line] : found) expect_definition_at(*service_, "overloads", name, repo.root(), "", line);
  // Arguments that fit several overloads, or none, leave those ambiguous;
  // and so does a name without arguments, or a lookup that cannot read the
  // working copy.
  const std::tuple<std::string, std::size_t, bool> ambiguous[] = {
      {"LocalDate.of(2020, 1, 1)", 2, true},
      {"now(a, b)", 3, true},
      {"max(values)", 2, true},  // the variable-arity one takes one too
      {"LocalDate.of", 2, true},
      {"LocalDate.of(int, Month, int)", 2, false},
  };
  for (const auto& [name, total, with_working_copy] : ambiguous) {
    SCOPED_TRACE(name);
    try {
      service_->resolve_definition("overloads", name,
                                   with_working_copy ? std::optional(repo.root()) : std::nullopt);
      ADD_FAILURE() << "one overload answered";
    } catch (const symbols::AmbiguousSymbolError& e) {
      EXPECT_EQ(e.total(), total);
    }
  }
}

TEST_F(ServiceTest, AClassNamedAsCalledAnswersTheConstructorThatRuns) {
  test_support::GitRepo repo;
  repo.commit_files({{"Pool.java",
                      "public class Pool {\n"
                      "  public Pool() { }\n"
                      "  public Pool(int size) { }\n"
                      "  public Pool(int size, String name) { }\n"
                      "}\n"
                      "class Plain {\n"
                      "  void run() { }\n"
                      "}\n"},
                     {"ssh.php", "<?php\nclass SSH2 {\n    function __construct($host, $port = 22) { }\n}\n"},
                     {"widget.py", "class Widget:\n    def __init__(self, size):\n        pass\n"},
                     {"env.py", "class Env:\n    def __init__(self, name):\n        pass\n"}},
                    "constructors");
  const std::string env = scip_symbol("`env`/Env#");
  SnapshotContents spec;
  spec.repo = repo.root();
  spec.scip = test_support::ConverterIndex{
      .documents = {{.relative_path = "env.py",
                     .occurrences = {{.range = {0, 6, 9}, .symbol = env, .symbol_roles = 1},
                                     {.range = {1, 8, 16}, .symbol = env + "__init__().", .symbol_roles = 1}}}}};
  shared_home().publish("called", spec, {.commit_sha = repo.head()});
  const std::tuple<std::string, std::string, std::int64_t> found[] = {
      {"Pool()", "Pool.java", 1},
      {"Pool(int)", "Pool.java", 2},
      {"Pool(16, \"x\")", "Pool.java", 3},
      {"Pool", "Pool.java", 0},    // named, not called: the class
      {"Plain()", "Pool.java", 5},  // no constructor of its own: the class
      {"SSH2($host)", "ssh.php", 2},
      {"Widget(3)", "widget.py", 1},
      {"Env('x')", "env.py", 1},  // from SCIP data
      // As code creates an object.
      {"new Pool<>(8)", "Pool.java", 2},
      {"new Pool", "Pool.java", 0},
      {" new SSH2($host, 22)", "ssh.php", 2},
  };
  for (const auto& [name, path, line] : found) {
    expect_definition_at(*service_, "called", name, repo.root(), path, line);
  }
  // A name an agent sends may repeat the keyword any number of times: it is
  // taken off without a call per word, which ran out of stack.
  std::string repeated;
  for (int i = 0; i < 100000; ++i) repeated += "new ";
  const auto answer = service_->resolve_definition("called", repeated + "Pool(8)", repo.root());
  ASSERT_EQ(answer.locations.size(), 1u);
  EXPECT_EQ(answer.locations[0].path, "Pool.java");
  EXPECT_EQ(answer.locations[0].range.start.line, 2);
}

// Python makes an instance by calling its class, TypeScript with new; the
// indexers record both as occurrences of the class (a TypeScript class
// without a constructor of its own has no other symbol to name), and a call
// of a function held by a variable as one of the variable. The outgoing
// calls read the document's text to tell them from the class named in an
// annotation (also as a type argument: Array<Box>), a test or an argument
// and the variable read. Positions count UTF-16 units: the emoji before new
// Box() is four bytes and two units. A call site is one entry, though its
// name is a type and a value (as TypeScript's Error is) or a type and its
// constructor.
TEST_F(ServiceTest, OutgoingCallsListTheInstancesAndValuesADefinitionCalls) {
  test_support::GitRepo repo;
  const std::string shop =
      "class Cart:\n"
      "    pass\n"
      "\n"
      "\n"
      "def fill(item: Cart) -> Cart:\n"
      "    cart = Cart()\n"
      "    if isinstance(item, Cart):\n"
      "        return Cart (1)\n"
      "    return check(cart), check\n";
  const std::string box =
      "class Box {}\n"
      "function make(): Box {\n"
      "  const all = [\"\xf0\x9f\x98\x80\", new Box()];\n"
      "  let other: Box | Array<Box> = all[1];\n"
      "  return new Box;\n"
      "}\n";
  repo.commit_files({{"shop.py", shop}, {"box.ts", box}}, "instances");
  const std::string cart = scip_symbol("`shop`/Cart#");
  const std::string fill = scip_symbol("`shop`/fill().");
  const std::string check = scip_symbol("`shop`/check.");
  const std::string box_type = "scip-typescript npm pkg 1.0 `box.ts`/Box#";
  const std::string make = "scip-typescript npm pkg 1.0 `box.ts`/make().";
  const std::string box_value = "scip-typescript npm pkg 1.0 `box.ts`/Box.";
  const std::string box_constructor = "scip-typescript npm pkg 1.0 `box.ts`/Box#`<constructor>`().";
  SnapshotContents spec;
  spec.repo = repo.root();
  spec.scip = test_support::ConverterIndex{
      .documents = {{.relative_path = "shop.py",
                     .occurrences = {{.range = {0, 6, 10}, .symbol = cart, .symbol_roles = 1,
                                      .enclosing_range = {0, 0, 1, 8}},
                                     {.range = {4, 4, 8}, .symbol = fill, .symbol_roles = 1,
                                      .enclosing_range = {4, 0, 8, 29}},
                                     {.range = {4, 15, 19}, .symbol = cart},
                                     {.range = {4, 24, 28}, .symbol = cart},
                                     {.range = {5, 11, 15}, .symbol = cart},
                                     {.range = {6, 24, 28}, .symbol = cart},
                                     {.range = {7, 15, 19}, .symbol = cart},
                                     {.range = {8, 11, 16}, .symbol = check},
                                     {.range = {8, 24, 29}, .symbol = check}}},
                    {.relative_path = "box.ts",
                     .occurrences = {{.range = {0, 6, 9}, .symbol = box_type, .symbol_roles = 1,
                                      .enclosing_range = {0, 0, 0, 12}},
                                     {.range = {1, 9, 13}, .symbol = make, .symbol_roles = 1,
                                      .enclosing_range = {1, 0, 5, 1}},
                                     {.range = {1, 17, 20}, .symbol = box_type},
                                     {.range = {2, 25, 28}, .symbol = box_type},
                                     {.range = {2, 25, 28}, .symbol = box_value},
                                     {.range = {3, 13, 16}, .symbol = box_type},
                                     {.range = {3, 25, 28}, .symbol = box_type},
                                     {.range = {4, 13, 16}, .symbol = box_type},
                                     {.range = {4, 13, 16}, .symbol = box_constructor}}}}};
  shared_home().publish("instances", spec, {.commit_sha = repo.head()});
  const auto lines_of = [](const std::vector<models::CallHierarchyEntry>& entries) {
    std::vector<std::pair<std::string, std::int64_t>> lines;
    for (const auto& entry : entries) lines.emplace_back(entry.symbol.symbol, entry.location.range.start.line);
    return lines;
  };
  using Lines = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(lines_of(service_->call_hierarchy("instances", fill, repo.root()).outgoing),
            (Lines{{cart, 5}, {cart, 7}, {check, 8}}));
  EXPECT_EQ(lines_of(service_->call_hierarchy("instances", make, repo.root()).outgoing),
            (Lines{{box_type, 2}, {box_constructor, 4}}));
  // Without the text the snapshot was built from, no type is a callee: none
  // is read without a working copy, nor from a file changed since.
  EXPECT_THAT(service_->call_hierarchy("instances", fill).outgoing, IsEmpty());
  test_support::write_file(repo.root() / "shop.py", "\n" + shop);
  EXPECT_THAT(service_->call_hierarchy("instances", fill, repo.root()).outgoing, IsEmpty());
  // A snapshot from before the syntax tables records no file hash to vouch
  // for the text: it still answers, with no type or value as a callee.
  test_support::write_file(repo.root() / "shop.py", shop);
  spec.syntax = false;
  shared_home().publish("instances-without-syntax", spec, {.commit_sha = repo.head()});
  EXPECT_THAT(service_->call_hierarchy("instances-without-syntax", fill, repo.root()).outgoing, IsEmpty());
}

TEST_F(ServiceTest, OutgoingCallsLeaveOutAFunctionThatIsOnlyNamedAsAValue) {
  test_support::GitRepo repo;
  // One line per site of noop; the comment says whether the text calls it.
  const std::vector<std::pair<std::string, bool>> sites = {
      {"  const {onEvent = noop} = config  // a default value", false},
      {"  const handler = noop  // bound to a name", false},
      {"  [1].forEach(noop)  // passed", false},
      {"  return noop", false},
      {"  noop(1)", true},
      {"  noop <number> (2)", true},
      {"  noop?.(3)", true},
      {"  noop!(4)", true},
      {"  noop.call(null, 5)", true},
      {"  noop`tagged`", true},
      {"  noop { 6 }", true},  // a trailing closure
      {"  @noop", true},
      {"  @lib.noop", true},
      {"  <noop />", true},
  };
  std::string text = "function noop(_x) {}\nfunction run(config) {\n";
  for (const auto& [line, called] : sites) text += line + "\n";
  text += "}\n";
  repo.commit_files({{"run.ts", text}}, "sites");
  const std::string noop = "scip-typescript npm pkg 1.0 `run.ts`/noop().";
  const std::string run = "scip-typescript npm pkg 1.0 `run.ts`/run().";
  std::vector<test_support::ConverterOccurrence> occurrences = {
      {.range = {0, 9, 13}, .symbol = noop, .symbol_roles = 1, .enclosing_range = {0, 0, 0, 20}},
      {.range = {1, 9, 12},
       .symbol = run,
       .symbol_roles = 1,
       .enclosing_range = {1, 0, static_cast<std::int32_t>(sites.size()) + 2, 1}}};
  std::vector<std::int64_t> called_lines;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const auto line = static_cast<std::int32_t>(i + 2);
    const auto at = static_cast<std::int32_t>(sites[i].first.find("noop"));
    occurrences.push_back({.range = {line, at, at + 4}, .symbol = noop});
    if (sites[i].second) called_lines.push_back(line);
  }
  SnapshotContents spec;
  spec.repo = repo.root();
  spec.scip = test_support::ConverterIndex{.documents = {{.relative_path = "run.ts", .occurrences = occurrences}}};
  shared_home().publish("values", spec, {.commit_sha = repo.head()});
  const auto lines_of = [](const std::vector<models::CallHierarchyEntry>& entries) {
    std::vector<std::int64_t> lines;
    for (const auto& entry : entries) lines.push_back(entry.location.range.start.line);
    return lines;
  };
  EXPECT_EQ(lines_of(service_->call_hierarchy("values", run, repo.root()).outgoing), called_lines);
  // Without the text every mention of a function counts, as the data alone
  // cannot tell a call from a value.
  EXPECT_EQ(service_->call_hierarchy("values", run).outgoing.size(), sites.size());
}

// An accessor runs where its name is read or assigned, with no call
// written: scip-typescript records a get and a set accessor at every use of
// the name, and the text tells which one runs; scip-python documents a
// property by its decorator.
TEST_F(ServiceTest, AccessorsAreCalledWhereTheirNamesAreReadOrAssigned) {
  test_support::GitRepo repo;
  repo.commit_files({{"cart.ts",
                      "function checkout(c) {\n"
                      "  const t = c.total;\n"
                      "  c.total = 3;\n"
                      "  c.total += t;\n"
                      "  return c.total == t;\n"
                      "}\n"},
                     {"req.py",
                      "def check(r):\n"
                      "    return r.params, r.size, r.method()\n"}},
                    "accessors");
  const std::string checkout = "scip-typescript npm pkg 1.0 `cart.ts`/checkout().";
  const std::string get = "scip-typescript npm pkg 1.0 `cart.ts`/Cart#`<get>total`().";
  const std::string set = "scip-typescript npm pkg 1.0 `cart.ts`/Cart#`<set>total`().";
  const std::string check = scip_symbol("`req`/check().");
  const std::string params = scip_symbol("`req`/Request#params().");
  const std::string size = scip_symbol("`req`/Request#size().");
  const std::string method = scip_symbol("`req`/Request#method().");
  std::vector<test_support::ConverterOccurrence> cart = {
      {.range = {0, 9, 17}, .symbol = checkout, .symbol_roles = 1, .enclosing_range = {0, 0, 5, 1}}};
  for (const std::int32_t line : {1, 2, 3, 4}) {
    const std::int32_t at = line == 4 ? 11 : line == 1 ? 14 : 4;
    cart.push_back({.range = {line, at, at + 5}, .symbol = get});
    cart.push_back({.range = {line, at, at + 5}, .symbol = set});
  }
  SnapshotContents spec;
  spec.repo = repo.root();
  spec.scip = test_support::ConverterIndex{
      .documents = {{.relative_path = "req.py",
                     .occurrences = {{.range = {0, 4, 9}, .symbol = check, .symbol_roles = 1,
                                      .enclosing_range = {0, 0, 1, 39}},
                                     {.range = {1, 13, 19}, .symbol = params},
                                     {.range = {1, 23, 27}, .symbol = size},
                                     {.range = {1, 31, 37}, .symbol = method}}},
                    {.relative_path = "cart.ts", .occurrences = cart}},
      .symbols = {{.symbol = params, .documentation = {"```python\n@functools.cached_property\ndef params(\n  self\n):\n```"}},
                  {.symbol = size, .documentation = {"```python\ndef size(\n  self\n):\n```"}},
                  {.symbol = method, .documentation = {"```python\ndef method(\n  self\n):\n```"}}}};
  shared_home().publish("accessors", spec, {.commit_sha = repo.head()});
  using Sites = std::vector<std::pair<std::string, std::int64_t>>;
  const auto sites_of = [](const std::vector<models::CallHierarchyEntry>& entries) {
    Sites sites;
    for (const auto& entry : entries) sites.emplace_back(entry.symbol.symbol, entry.location.range.start.line);
    return sites;
  };
  // The getter where the total is read (also by +=), the setter where it is
  // assigned; a == compares, it assigns nothing.
  EXPECT_EQ(sites_of(service_->call_hierarchy("accessors", checkout, repo.root()).outgoing),
            (Sites{{get, 1}, {set, 2}, {get, 3}, {set, 3}, {get, 4}}));
  EXPECT_EQ(sites_of(service_->call_hierarchy("accessors", set, repo.root()).incoming),
            (Sites{{checkout, 2}, {checkout, 3}}));
  EXPECT_EQ(sites_of(service_->call_hierarchy("accessors", get, repo.root()).incoming),
            (Sites{{checkout, 1}, {checkout, 3}, {checkout, 4}}));
  // The property is read; a plain method named without a call runs nothing.
  EXPECT_EQ(sites_of(service_->call_hierarchy("accessors", check, repo.root()).outgoing),
            (Sites{{params, 1}, {method, 1}}));
  // Without the text every use of an accessor counts.
  EXPECT_EQ(service_->call_hierarchy("accessors", set).incoming.size(), 4u);
}

// A JavaScript package's typings declare the classes that its code defines:
// a name answers with the code, and the references and calls of the name
// are of the code, which has no SCIP data here, not of its typings; the
// typings' type edges stand for the code's.
TEST_F(ServiceTest, TypingsOfAJavaScriptPackageGiveWayToItsCode) {
  test_support::GitRepo repo;
  repo.commit_files({{"lib/command.js", "class Command {\n  parse(argv) {\n    return argv;\n  }\n}\n"},
                     {"typings/index.d.ts",
                      "export class Command {\n  parse(argv: string[]): this;\n}\n"
                      "export class Shout extends Command {}\n"}},
                    "typed package");
  const std::string command = "scip-typescript npm cmd 1.0 typings/`index.d.ts`/Command#";
  const std::string parse = "scip-typescript npm cmd 1.0 typings/`index.d.ts`/Command#parse().";
  const std::string shout = "scip-typescript npm cmd 1.0 typings/`index.d.ts`/Shout#";
  SnapshotContents spec;
  spec.repo = repo.root();
  spec.scip = test_support::ConverterIndex{
      .documents = {{.relative_path = "typings/index.d.ts",
                     .occurrences = {{.range = {0, 13, 20}, .symbol = command, .symbol_roles = 1,
                                      .enclosing_range = {0, 0, 2, 1}},
                                     {.range = {1, 2, 7}, .symbol = parse, .symbol_roles = 1,
                                      .enclosing_range = {1, 2, 1, 30}},
                                     {.range = {3, 13, 18}, .symbol = shout, .symbol_roles = 1,
                                      .enclosing_range = {3, 0, 3, 37}},
                                     {.range = {3, 27, 34}, .symbol = command}}}},
      .symbols = {{.symbol = shout, .relationships = {{.symbol = command, .is_implementation = true}}}}};
  shared_home().publish("typings", spec, {.commit_sha = repo.head()});
  for (const std::string name : {"Command", "Command.parse", "Command#parse"}) {
    const auto found = service_->resolve_definition("typings", name, repo.root());
    ASSERT_EQ(found.locations.size(), 1u) << name;
    EXPECT_EQ(found.locations.front().path, "lib/command.js") << name;
  }
  EXPECT_THROW(service_->find_references("typings", "Command.parse"), CapabilityUnavailableError);
  EXPECT_THROW(service_->call_hierarchy("typings", "Command.parse"), CapabilityUnavailableError);
  // The typings answer where the code declares no such name, and for their
  // own symbol.
  EXPECT_EQ(service_->resolve_definition("typings", "Shout", repo.root()).locations.front().path,
            "typings/index.d.ts");
  EXPECT_EQ(service_->find_references("typings", parse).locations.size(), 1u);
  const auto types = service_->type_hierarchy("typings", "Command");
  ASSERT_EQ(types.subtypes.size(), 1u);
  EXPECT_EQ(types.subtypes.front().symbol.symbol, shout);
}

// A Java annotation names a type and calls nothing, though it stands under
// an @ as a decorator does; an annotation with arguments makes no call
// either, but the text alone cannot tell it from one.
TEST_F(ServiceTest, OutgoingCallsLeaveOutAnAnnotationType) {
  test_support::GitRepo repo;
  repo.commit_files({{"Shop.java",
                      "class Shop {\n"
                      "  @Override\n"
                      "  public String toString() { return label(); }\n"
                      "  String label() { return \"shop\"; }\n"
                      "}\n"}},
                    "annotated");
  const std::string override_type = "semanticdb maven jdk 17 java/lang/Override#";
  const std::string to_string = "semanticdb maven . . Shop#toString().";
  const std::string label = "semanticdb maven . . Shop#label().";
  SnapshotContents spec;
  spec.repo = repo.root();
  spec.scip = test_support::ConverterIndex{
      .documents = {{.relative_path = "Shop.java",
                     .occurrences = {{.range = {2, 16, 24}, .symbol = to_string, .symbol_roles = 1,
                                      .enclosing_range = {1, 2, 2, 46}},
                                     {.range = {3, 9, 14}, .symbol = label, .symbol_roles = 1,
                                      .enclosing_range = {3, 2, 3, 35}},
                                     {.range = {1, 3, 11}, .symbol = override_type},
                                     {.range = {2, 36, 41}, .symbol = label}}}}};
  shared_home().publish("annotated", spec, {.commit_sha = repo.head()});
  const auto outgoing = service_->call_hierarchy("annotated", to_string, repo.root()).outgoing;
  ASSERT_EQ(outgoing.size(), 1u);
  EXPECT_EQ(outgoing[0].symbol.symbol, label);
}

TEST_F(ServiceTest, AMethodOfAGenericGoTypeIsNamedByItsType) {
  // Such methods are qualified as the package's functions are (shop.Push).
  test_support::GitRepo repo;
  repo.commit_files({{"shop/stack.go",
                      "package shop\n"
                      "\n"
                      "type Stack[T any] struct{ items []T }\n"
                      "\n"
                      "func (s *Stack[T]) Push(v T) { s.items = append(s.items, v) }\n"
                      "\n"
                      "func (s Stack[T]) Len() int { return len(s.items) }\n"
                      "\n"
                      "func (q *Queue[T]) Push(v T) {}\n"
                      "\n"
                      "func Push() {}\n"
                      "\n"
                      "func (p *Pair[K, V]) Key() K { return p.k }\n"},
                     {"other/stack.go", "package other\n\nfunc (s *Stack[T]) Push(v T) {}\n"}},
                    "generics");
  shared_home().publish("generics", {.repo = repo.root()}, {.commit_sha = repo.head()});
  const std::tuple<std::string, std::string, std::int64_t> found[] = {
      {"shop.Stack.Push", "shop/stack.go", 4},  {"(*Stack[T]).Len", "shop/stack.go", 6},
      {"Stack[T].Len()", "shop/stack.go", 6},   {"Queue.Push", "shop/stack.go", 8},
      {"Pair[K, V].Key", "shop/stack.go", 12},  {"other.Stack.Push(1)", "other/stack.go", 2},
  };
  for (const auto& [name, path, line] : found) {
    expect_definition_at(*service_, "generics", name, repo.root(), path, line);
  }
  // Two packages' Stack, and no Pair in other.
  EXPECT_THROW(service_->resolve_definition("generics", "Stack.Push", repo.root()), symbols::AmbiguousSymbolError);
  EXPECT_THROW(service_->resolve_definition("generics", "other.Pair.Key", repo.root()), symbols::SymbolNotFoundError);
}

TEST_F(ServiceTest, ARubyTypeOpenedInSeveralFilesIsOneDefinition) {
  test_support::GitRepo repo;
  std::vector<std::pair<std::string, std::string>> files = {
      {"json/set.rb", "class Set\n  def to_json\n  end\nend\n"},
      {"set.rb", "class Set\n  def add(o)\n  end\n\n  def each\n  end\nend\n"},
      {"gem/resolver/set.rb", "module Gem\n  class Resolver\n    class Set\n    end\n  end\nend\n"},
  };
  // A module that more files open than an ambiguity lists.
  for (int i = 0; i < 12; ++i) {
    files.emplace_back("gem/part" + std::to_string(i) + ".rb", "module Gem\n  def self.part" + std::to_string(i) +
                                                                   "\n  end\nend\n");
  }
  repo.commit_files(files, "ruby openings");
  shared_home().publish("openings", {.repo = repo.root()}, {.commit_sha = repo.head()});

  const auto gem = service_->resolve_definition("openings", "Gem", repo.root());
  EXPECT_EQ(gem.locations.size(), 13u);  // gem/resolver/set.rb spans the most lines
  EXPECT_EQ(gem.locations.front().path, "gem/resolver/set.rb");

  try {
    service_->resolve_definition("openings", "Set", repo.root());
    ADD_FAILURE() << "one Set answered";
  } catch (const symbols::AmbiguousSymbolError& e) {
    // Gem::Resolver::Set, and the top-level Set that two files open, which
    // the longer opening stands for.
    EXPECT_EQ(e.total(), 2u);
    std::vector<std::string> paths;
    for (const auto& c : e.candidates()) paths.push_back(c.location->path);
    EXPECT_THAT(paths, ElementsAre("gem/resolver/set.rb", "set.rb"));
  }
}

TEST_F(ServiceTest, RubyMethodsAreNamedAsRubyDocumentationWritesThem) {
  // Net::HTTP.get is the class's own method, Net::HTTP#get its instances',
  // and Net::HTTP.new runs initialize.
  test_support::GitRepo repo;
  repo.commit_files({{"net/http.rb",
                      "module Net\n"
                      "  class HTTP\n"
                      "    def HTTP.get(uri)\n"
                      "    end\n"
                      "    def initialize(address, port = nil)\n"
                      "    end\n"
                      "    def get(path)\n"
                      "    end\n"
                      "  end\n"
                      "end\n"},
                     {"widget.py", "class Widget:\n    def initialize(self):\n        pass\n"}},
                    "ruby");
  shared_home().publish("ruby", {.repo = repo.root()}, {.commit_sha = repo.head()});
  const std::pair<std::string, std::int64_t> found[] = {
      {"Net::HTTP.get", 2}, {"Net::HTTP::get", 2}, {"HTTP.get(uri)", 2}, {"Net::HTTP#get", 6},
      {"HTTP#get(path)", 6}, {"Net::HTTP.new", 4}, {"Net::HTTP.new(host, 80)", 4}, {"HTTP::new", 4},
  };
  for (const auto& [name, line] : found) expect_definition_at(*service_, "ruby", name, repo.root(), "net/http.rb", line);
  EXPECT_THROW(service_->resolve_definition("ruby", "get", repo.root()), symbols::AmbiguousSymbolError);
  // Only a Ruby class's initialize is what new runs.
  for (const std::string name : {"Widget.new", "Net.new"}) {
    EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                  [&] { service_->resolve_definition("ruby", name, repo.root()); }, "SymbolNotFoundError"),
              "no symbol named '" + name + "' in this index (searched SCIP definitions and syntax declarations)");
  }
}

TEST_F(ServiceTest, AMethodMayBeNamedAsAFrameOfAJvmStackTraceNamesIt) {
  test_support::GitRepo repo;
  repo.commit_files({{"pool/Pool.java",
                      "package pool;\npublic class Pool {\n  final class Worker implements Runnable {\n"
                      "    public void run() {}\n  }\n  public void run() {}\n}\n"},
                     {"pool/Lock.java",
                      "package pool;\npublic class Lock {\n  void acquire(int n) {\n    n++;\n  }\n"
                      "  void acquire(Object node, int n) {\n    n++;\n  }\n}\n"},
                     {"pool/Queue.java",
                      "package pool;\npublic class Queue {\n  Queue() {\n    Runnable r = () -> {};\n  }\n"
                      "  static {\n    Runnable s = () -> {};\n  }\n}\n"},
                     {"pool/Task.java",
                      "package pool;\npublic class Task {\n  Runnable a = () -> {};\n  void post() {\n"
                      "    Runnable r = () -> {\n      Runnable s = () -> {};\n    };\n  }\n}\n"}},
                    "jvm names");
  shared_home().publish("jvm", {.repo = repo.root()}, {.commit_sha = repo.head()});
  const std::pair<std::string, std::int64_t> found[] = {
      {"Pool$Worker", 2},
      {"pool.Pool$Worker.run", 3},
      {"pool.Pool$Worker.run(Pool.java:4)", 3},  // a frame of a stack trace
      {"pool.Pool.run(Pool.java:6)", 5},
      // The line of a frame tells overloads apart.
      {"pool.Lock.acquire(Lock.java:4)", 2},
      {"Lock.acquire(Lock.java:7)", 5},
      // A frame as the trace's line gives it, and the synthetic method of a
      // lambda, which the frame's line places in its method, constructor
      // or static initialiser.
      {"at pool.Pool.run(Pool.java:6)", 5},
      {"\tat app/pool.Pool$Worker.run(Pool.java:4)", 3},
      {"pool.Lock.lambda$acquire$0(Lock.java:7)", 5},
      {"at pool.Lock.lambda$acquire$3(Lock.java:4)", 2},
      {"pool.Queue.lambda$new$0(Queue.java:4)", 2},
      {"pool.Queue.lambda$static$1(Queue.java:7)", 1},
      // The JVM's names of a constructor and of a static initialiser; a
      // class without a constructor of its own runs its fields' initialisers
      // in the one its declaration stands for.
      {"pool.Pool$Worker.<init>(Pool.java:3)", 2},
      {"at pool.Queue.<init>(Queue.java:4)", 2},
      {"pool.Queue.<clinit>(Queue.java:7)", 1},
      {"pool.Task.<init>(Task.java:3)", 1},
      // javac 8's name of a lambda in a lambda: the method holding the
      // line, else (a field's initialiser) the type.
      {"pool.Task.lambda$null$1(Task.java:6)", 3},
      {"at pool.Task.lambda$null$0(Task.java:3)", 1},
  };
  for (const auto& [name, line] : found) expect_definition_at(*service_, "jvm", name, repo.root(), "", line);
  // A line that no overload holds, or another file's, chooses none, and is
  // never read as one argument (acquire(int n)).
  for (const std::string name : {"Lock.acquire(Lock.java:99)", "Lock.acquire(Pool.java:4)",
                                   "at Lock.lambda$acquire$0(Lock.java:99)"}) {
    SCOPED_TRACE(name);
    try {
      service_->resolve_definition("jvm", name, repo.root());
      ADD_FAILURE() << "one overload answered";
    } catch (const symbols::AmbiguousSymbolError& e) {
      EXPECT_EQ(e.total(), 2u);
    }
  }
}

TEST_F(ServiceTest, AMemberIsFoundOnTheSupertypesThatATypesHeaderNames) {
  test_support::GitRepo repo;
  repo.commit_files(
      {{"pool/Runner.java", "package pool;\npublic interface Runner {\n  void run();\n}\n"},
       {"pool/Base.java",
        "package pool;\npublic abstract class Base<T> implements Runner {\n"
        "  public void submit(Runnable task) {}\n  public void submit(Runnable task, T result) {}\n}\n"},
       {"pool/Pool.java",
        "package pool;\npublic class Pool<K extends Comparable<K>> extends Base<K> implements Runner, "
        "java.io.Closeable {\n  public void close() {}\n}\n"},
       // Two types named Node: a header means the one of its own folder.
       {"pool/Node.java", "package pool;\nclass Node {\n  void next() {}\n}\n"},
       {"other/Node.java", "package other;\nclass Node {\n  void next() {}\n}\n"},
       {"pool/Leaf.java", "package pool;\nfinal class Leaf extends Node {\n}\n"},
       {"loose/Twig.java", "package loose;\nfinal class Twig extends Node {\n}\n"},
       {"vfs/Content.php", "<?php\nnamespace vfs;\nabstract class Content {\n  public function getName() {}\n}\n"},
       {"vfs/File.php",
        "<?php\nnamespace vfs;\nclass File extends Content implements \\Countable {\n  use Sized;\n"
        "  public function count() { return 0; }\n}\n"},
       {"vfs/Sized.php", "<?php\nnamespace vfs;\ntrait Sized {\n  public function size() {}\n}\n"},
       // What a class includes comes before its superclass; a nested
       // class's include is its own.
       {"markup/formatter.rb",
        "module Markup\n  class Formatter\n    def convert(text)\n    end\n    def render\n    end\n  end\nend\n"},
       {"markup/text.rb", "module Markup\n  module Text\n    def convert(text)\n    end\n  end\n  module Escape\n"
                          "    def escape\n    end\n  end\nend\n"},
       {"markup/to_html.rb",
        "class Markup::ToHtml < Markup::Formatter\n  include Markup::Text # text helpers\n  def accept\n  end\n"
        "  class Inner\n    include Markup::Escape\n  end\nend\n"},
       {"shapes.py",
        "class Shape:\n    def area(self):\n        return 0\n\n\n"
        "class Square(Shape, metaclass=Meta):\n    pass\n\n\nclass Plain(object):\n    pass\n"},
       {"zoo.kt", "open class Animal(n: String) {\n  fun speak() {}\n}\nclass Dog(val name: String) : Animal(name) {\n}\n"},
       // Classes of one name in two modules, and in another language.
       {"web/animal.ts", "export class Animal {\n  speak(): void {}\n}\n"},
       {"web/cat.ts", "import { Animal } from './animal';\nexport class Cat extends Animal implements Pet<string> {\n}\n"},
       {"game/animal.ts", "export class Animal {\n  speak(): void {}\n}\n"}},
      "inheritance");
  shared_home().publish("inherited", {.repo = repo.root()}, {.commit_sha = repo.head()});
  const std::tuple<std::string, std::string, std::int64_t> found[] = {
      {"Pool.submit(Runnable)", "pool/Base.java", 2},  // the superclass's overload
      {"pool.Pool.run", "pool/Runner.java", 2},       // an interface's, through the superclass too
      {"Leaf.next", "pool/Node.java", 2},
      {"File->getName", "vfs/Content.php", 3},
      {"\\vfs\\File::getName", "vfs/Content.php", 3},
      {"Markup::ToHtml#convert", "markup/text.rb", 2},
      {"Markup::ToHtml#render", "markup/formatter.rb", 4},
      {"Markup::ToHtml::Inner#escape", "markup/text.rb", 6},
      {"File->size", "vfs/Sized.php", 3},
      {"Square.area", "shapes.py", 1},
      {"Dog.speak", "zoo.kt", 1},
      {"Cat.speak", "web/animal.ts", 1},
  };
  for (const auto& [name, path, line] : found) expect_definition_at(*service_, "inherited", name, repo.root(), path, line);
  // A Python class's header names its supertypes, but for object, which
  // every class derives from.
  const auto written = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& w : service_->written_supertypes("inherited", name, repo.root())) out.push_back(w.written);
    return out;
  };
  EXPECT_THAT(written("Square"), ElementsAre("Shape"));
  EXPECT_THAT(written("Plain"), IsEmpty());
  // The overloads a supertype declares are candidates alike.
  try {
    service_->resolve_definition("inherited", "Pool.submit", repo.root());
    ADD_FAILURE() << "one overload answered";
  } catch (const symbols::AmbiguousSymbolError& e) {
    EXPECT_EQ(e.total(), 2u);
  }
  // A member no supertype declares, a header's name that means two types
  // neither near it, and a lookup without the working copy find nothing.
  for (const auto& [name, with_working_copy] :
       {std::pair<std::string, bool>{"Pool.missing", true}, {"Twig.next", true}, {"Leaf.next", false},
        {"Markup::ToHtml#escape", true}}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(service_->resolve_definition("inherited", name,
                                              with_working_copy ? std::optional(repo.root()) : std::nullopt),
                 symbols::SymbolNotFoundError);
  }
}

TEST_F(ServiceTest, AnOutlineListsOnceWhatADeclarationDeclaresAgainUnderItsName) {
  // A JavaScript binding whose value is a named function, and a C typedef
  // of a tag named after it, are two rows each: one entry each.
  test_support::GitRepo repo;
  repo.commit_files({{"view.js",
                      "function View(name) {}\n"
                      "View.prototype.lookup = function lookup(name) {\n  function helper() {}\n  return name;\n};\n"
                      "View.prototype.render = function (options) {};\n"
                      "View.prototype.find = function search(name) {};\n"},
                     {"code.h", "typedef struct Code Code;\nstruct Tree { int n; };\n"}},
                    "outline");
  shared_home().publish("outline", {.repo = repo.root()}, {.commit_sha = repo.head()});
  const auto names = [&](const std::string& path) {
    std::vector<std::string> out;
    const auto outline = service_->get_document_symbols("outline", path);
    for (const auto& entry : outline.entries.value()) out.push_back(entry.displayName.value_or("?"));
    return out;
  };
  // A function named otherwise than its binding is a declaration of its own.
  EXPECT_THAT(names("view.js"), ElementsAre("View", "lookup", "helper", "render", "find", "search"));
  EXPECT_THAT(names("code.h"), ElementsAre("Code", "Tree"));
  // What the left-out row holds names the entry that stays as its parent.
  const auto outline = service_->get_document_symbols("outline", "view.js").entries.value();
  ASSERT_EQ(outline.size(), 6U);
  EXPECT_EQ(outline[2].parentSymbol, outline[1].symbol);
}

TEST_F(ServiceTest, AScipTypeWithoutADefinitionIsReadFromTheDeclarationInItsModulesFile) {
  // scip-python may give a class no definition of its own (pyparsing's
  // Literal, in a module that also names typing's Literal): its header is
  // read from the one class of its name in the file of its module, in a
  // package at the root or, in the src layout, under src/ (also when the
  // package's own name ends in "src").
  struct Layout {
    std::string label, slug, root, package;
  };
  const Layout layouts[] = {{"at the root", "undefined", "", "pkg"},
                            {"under src/", "undefined-src", "src/", "pkg"},
                            {"named *src, under src/", "undefined-libsrc", "src/", "libsrc"}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.label);
    const std::string file = layout.root + layout.package + "/mod.py";
    test_support::GitRepo repo;
    repo.commit_files({{file, "class Token:\n    pass\n\n\nclass Literal(Token):\n    pass\n"},
                       {layout.root + layout.package + "/other.py", "class Literal:\n    pass\n"}},
                      layout.slug);
    const std::string module = "`" + layout.package + ".mod`/";
    const std::string token = scip_symbol(module + "Token#");
    const std::string literal = scip_symbol(module + "Literal#");
    const std::string nested = scip_symbol(module + "Token#Literal#");
    SnapshotContents spec;
    spec.repo = repo.root();
    spec.scip = test_support::ConverterIndex{
        .documents = {{.relative_path = file,
                       .occurrences = {{.range = {0, 6, 11}, .symbol = token, .symbol_roles = 1,
                                        .enclosing_range = {0, 0, 1, 8}},
                                       {.range = {4, 6, 13}, .symbol = literal, .symbol_roles = 8},
                                       {.range = {4, 14, 19}, .symbol = nested, .symbol_roles = 8}}}}};
    shared_home().publish(layout.slug, spec, {.commit_sha = repo.head()});
    const auto conn = service_->connection(layout.slug);
    const auto written = written_scip_supertypes(*conn, literal, repo.root());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].written, "Token");
    ASSERT_TRUE(written[0].type);
    EXPECT_EQ(written[0].type->symbol, token);
    // A symbol that no file of its module declares has no header to read.
    EXPECT_THAT(written_scip_supertypes(*conn, nested, repo.root()), IsEmpty());
  }
}

}  // namespace
}  // namespace trevik::query
