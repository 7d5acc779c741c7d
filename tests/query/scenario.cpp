/*
 * Builds the snapshot contents that the query tests run against. Each scenario function fills a
 * SCIP index with symbols, relationships and occurrences, adds the file rows and, in two of them,
 * syntax declarations, and returns the whole by value, so a caller can change a flag on its own
 * copy. The symbol constants appear both in this data and in the tests' expected results. Ranges,
 * reasons and the order of rows are expected literally by tests, so moving a definition or adding
 * a file here can change their results.
 */
#include "query/scenario.hpp"

namespace trevik::query::fixture {

using test_support::ConverterDocument;
using test_support::ConverterIndex;
using test_support::ConverterOccurrence;
using test_support::ConverterRelationship;
using test_support::ConverterSymbol;

// These strings are built at program start, and the order of such initialization across source
// files is not fixed. Use them inside functions and test bodies, not to initialize a
// namespace-scope object in another file.
const std::string GREETER = scip_symbol("`app`/Greeter#");
const std::string GREET = scip_symbol("`app`/Greeter#greet().");
const std::string CONST = scip_symbol("`app`/CONST.");
const std::string HELPER = scip_symbol("`util`/helper().");
// Referenced in src/app.py but defined nowhere. UNUSED below is the opposite case: it has a symbol
// row but no occurrence at all.
const std::string REF_ONLY = scip_symbol("`util`/RefOnly#");
const std::string UNUSED = scip_symbol("`util`/Unused#");
const std::string DUP = scip_symbol("`dup`/Dup#");
const std::string BASE = scip_symbol("`types`/Base#");
const std::string IFACE = scip_symbol("`types`/Iface#");
// Written out in full because it belongs to another package, dep 2.0. It is a target of CHILD's
// relationships and is referenced in src/types.py, but no document defines it.
const std::string EXTERNAL = "scip-python python dep 2.0 `ext`/External#";
const std::string CHILD = scip_symbol("`types`/Child#");
const std::string TWICE = scip_symbol("`types`/Twice#");
const std::string SELFISH = scip_symbol("`types`/Selfish#");

// Same name, told apart only by the last character: # ends a type and . ends a term. BUILD_FN and
// BUILD_TYPE likewise share the name build across two files.
const std::string SHAPE_TYPE = scip_symbol("`kinds`/Shape#");
const std::string SHAPE_VALUE = scip_symbol("`kinds`/Shape.");
const std::string BUILD_FN = scip_symbol("`kinds`/build().");
const std::string BUILD_TYPE = scip_symbol("`build`/build#");
const std::string NODE = scip_symbol("`nodes`/Node#");
const std::string PARENT = scip_symbol("`nodes`/Parent#");
const std::string BLOCK = scip_symbol("`nodes`/Block#");
const std::string LEAF = scip_symbol("`nodes`/Leaf#");
const std::string NODES_MODULE = scip_symbol("`nodes`/");
const std::string LEAF_HANDLE = scip_symbol("`nodes`/Leaf#handle.");
// The inner backticks are part of the symbol: SCIP escapes names that hold characters such as <
// and >. The property size has both a getter and a setter, while mode has a setter only.
const std::string LEAF_SIZE_GET = scip_symbol("`nodes`/Leaf#`<get>size`().");
const std::string LEAF_SIZE_SET = scip_symbol("`nodes`/Leaf#`<set>size`().");
const std::string LEAF_MODE_SET = scip_symbol("`nodes`/Leaf#`<set>mode`().");
const std::string NODE_CONSTRUCTOR = scip_symbol("`nodes`/Node#`<constructor>`().");
const std::string NODE_WALK = scip_symbol("`nodes`/Node#walk().");
const std::string PARENT_LABEL = scip_symbol("`nodes`/Parent#label.");
const std::string SRC_INSTALL = scip_symbol("`src.pkg.inst`/install().");
// Differs from SRC_INSTALL in its version, 0.9, and in the missing "src." before the module name.
// src/pkg/run.py refers to this form, while src/pkg/inst.py defines the other, so an exact
// comparison does not connect them.
const std::string COPY_INSTALL = "scip-python python pkg 0.9 `pkg.inst`/install().";
const std::string SRC_MAIN = scip_symbol("`src.pkg.run`/main().");
// The reference in pkg/cli.py uses this bare module symbol, while pkg/req/__init__.py defines the
// __init__: form below. No document here defines the bare one.
const std::string REQ_MODULE = scip_symbol("`pkg.req`/");
const std::string REQ_MODULE_INIT = scip_symbol("`pkg.req`/__init__:");

const std::string OVER = scip_symbol("`calls`/over().");
const std::string CALLEE = scip_symbol("`calls`/callee().");
const std::string TYPED = scip_symbol("`calls`/Box#typed().");

const std::string WIDGET_ID = "syntax:widget";
const std::string RENDER_ID = "syntax:render";
const std::string HIDDEN_ID = "syntax:hidden";

namespace {

// SCIP roles are bits in one number. A role value passed to ref() must not contain the definition
// bit, or the occurrence would count as a definition.
constexpr int DEF = 1;
constexpr int READ = 8;

// A range has three numbers, line, start column and end column, when it stays on one line, and
// four when it spans lines. An omitted enclosing range stays empty, and the outline then uses the
// range of the name itself, as for CONST.
ConverterOccurrence def(const std::string& symbol, std::vector<std::int32_t> range,
                        std::vector<std::int32_t> enclosing = {}) {
  return ConverterOccurrence{.range = std::move(range),
                             .symbol = symbol,
                             .symbol_roles = DEF,
                             .enclosing_range = std::move(enclosing)};
}

ConverterOccurrence ref(const std::string& symbol, std::vector<std::int32_t> range, int roles = READ) {
  return ConverterOccurrence{.range = std::move(range), .symbol = symbol, .symbol_roles = roles};
}

}  // namespace

// The first five files have SCIP documents; the rest have only a file row, some with declarations.
// This is the mix that lets one snapshot test the choice made for each file.
SnapshotContents main_scenario() {
  ConverterIndex index;
  // Symbols such as GREET, CONST and IFACE are left out on purpose of the data: without a row,
  // their name and kind can come only from the symbol string. CHILD has one relationship of each
  // flag plus a target without a definition, TWICE names BASE in two separate rows, and SELFISH
  // points at itself.
  index.symbols = {
      {.symbol = GREETER, .kind = 7, .display_name = "Greeter"},
      {.symbol = HELPER, .kind = 17, .display_name = "helper"},
      {.symbol = UNUSED, .kind = 7, .display_name = "Unused"},
      {.symbol = BASE, .kind = 7, .display_name = "Base"},
      {.symbol = CHILD,
       .kind = 7,
       .display_name = "Child",
       .relationships = {{.symbol = BASE, .is_implementation = true},
                         {.symbol = IFACE, .is_type_definition = true},
                         {.symbol = EXTERNAL, .is_implementation = true},
                         {.symbol = REF_ONLY, .is_reference = true},
                         {.symbol = GREETER, .is_definition = true}}},
      {.symbol = TWICE,
       .relationships = {{.symbol = BASE, .is_implementation = true},
                         {.symbol = BASE, .is_type_definition = true}}},
      {.symbol = SELFISH, .relationships = {{.symbol = SELFISH, .is_implementation = true}}},
  };
  // DUP is defined once in b/a.py and three times in a/z.py, where the rows run 9:2, 5:8, 5:1, so
  // neither file order nor position order matches row order. In src/app.py the reference to
  // REF_ONLY at 3:4 lies after the end of GREET's enclosing range at 3:0 but still inside
  // GREETER's, which ends at 4:0.
  index.documents = {
      // Listed before a/z.py so that its rows come first.
      {.relative_path = "b/a.py", .occurrences = {def(DUP, {1, 6, 9})}},
      {.relative_path = "a/z.py",
       .occurrences = {def(DUP, {9, 2, 5}), def(DUP, {5, 8, 11}), def(DUP, {5, 1, 4}), ref(DUP, {0, 0, 3})}},
      {.relative_path = "src/app.py",
       .occurrences = {def(GREETER, {0, 6, 13}, {0, 0, 4, 0}), def(GREET, {1, 8, 13}, {1, 4, 3, 0}),
                       ref(HELPER, {2, 8, 14}), ref(HELPER, {2, 20, 26}), ref("local 1", {2, 30, 31}),
                       ref(REF_ONLY, {3, 4, 11}), ref(GREETER, {5, 0, 7}), ref(GREET, {5, 10, 15}),
                       def(CONST, {6, 0, 5}), def("local 2", {7, 0, 1})}},
      {.relative_path = "src/util.py",
       .occurrences = {def(HELPER, {0, 4, 10}, {0, 0, 2, 0}), ref(GREET, {1, 4, 9}), ref(HELPER, {1, 12, 18}),
                       // Differs from HELPER only in case.
                       ref(scip_symbol("`util`/Helper()."), {4, 0, 6})}},
      {.relative_path = "src/types.py",
       .occurrences = {def(BASE, {0, 6, 10}, {0, 0, 2, 0}), def(IFACE, {3, 6, 11}),
                       def(CHILD, {5, 6, 11}, {5, 0, 7, 0}), def(TWICE, {8, 6, 11}, {8, 0, 9, 0}),
                       def(SELFISH, {10, 6, 13}, {10, 0, 11, 0}), ref(EXTERNAL, {12, 0, 8})}},
  };

  SnapshotContents spec;
  spec.scip = std::move(index);
  // A row without a state stands for a parsed file. The outline tests repeat the reasons word for
  // word in their expected errors and count the in-scope rows by state, so both have to be changed
  // together with this list.
  spec.files = {
      {.file_path = "a/z.py"},
      {.file_path = "b/a.py"},
      {.file_path = "src/app.py"},
      {.file_path = "src/util.py"},
      {.file_path = "src/types.py"},
      {.file_path = "src/plain.py"},
      {.file_path = "src/partial.py",
       .state = "partial",
       .reason = "grammar produced error or missing nodes"},
      {.file_path = "src/empty.py"},
      {.file_path = "src/broken.py", .state = "failed", .reason = "invalid start byte"},
      {.file_path = "src/big.py", .state = "skipped", .reason = "file too large"},
      {.file_path = "notes.txt", .state = "unsupported", .reason = "no grammar for .txt"},
      {.file_path = "vendor/lib", .state = "skipped", .reason = "submodule", .in_scope = false},
  };
  // Both ranges hold four numbers, and the selection covers just the name inside the declaration:
  // render is 4:8 to 4:14, six columns. HIDDEN_ID sits in a file that SCIP covers, so its absence
  // from that outline can be checked.
  spec.declarations = {
      // Listed out of byte order: the outline follows the identifiers.
      {.symbol = RENDER_ID,
       .file_path = "src/plain.py",
       .name = "render",
       .qualified_name = "plain.Widget.render",
       .kind = "METHOD",
       .parent_symbol = WIDGET_ID,
       .declaration = {4, 4, 6, 20},
       .selection = {4, 8, 4, 14}},
      {.symbol = WIDGET_ID,
       .file_path = "src/plain.py",
       .name = "Widget",
       .qualified_name = "plain.Widget",
       .kind = "TYPE",
       .declaration = {3, 0, 9, 0},
       .selection = {3, 6, 3, 12}},
      {.symbol = HIDDEN_ID,
       .file_path = "src/app.py",
       .name = "Hidden",
       .qualified_name = "app.Hidden",
       .kind = "TYPE",
       .declaration = {8, 0, 9, 0},
       .selection = {8, 6, 8, 12}},
      {.symbol = "syntax:partial-fn",
       .file_path = "src/partial.py",
       .name = "half",
       .qualified_name = "partial.half",
       .kind = "METHOD",
       .declaration = {0, 0, 1, 0},
       .selection = {0, 4, 0, 8}},
  };
  return spec;
}

// Many definitions share the name run: seven in a SCIP document and five in a syntax-only file, so
// a lookup by that name alone cannot settle on one.
SnapshotContents ambiguous_scenario() {
  ConverterIndex index;
  ConverterDocument doc{.relative_path = "scip/m.py"};
  // Gives the modules m01 to m07, each with run on its own line i. The fixed "m0" prefix suits
  // single digits; i = 10 would give m010, which sorts before m02.
  for (int i = 1; i <= 7; ++i) {
    doc.occurrences.push_back(def(scip_symbol("`m0" + std::to_string(i) + "`/run()."), {i, 4, 7}));
  }
  // Referenced only: never a candidate.
  doc.occurrences.push_back(ref(scip_symbol("`m08`/run()."), {9, 0, 3}));
  index.documents = {doc};

  SnapshotContents spec;
  spec.scip = std::move(index);
  spec.files = {{.file_path = "scip/m.py"}, {.file_path = "plain/r.py"}};
  // Deliberately unsorted, so a sorted result cannot come from the input order. pkg.m01.run ends
  // in a module and name that a SCIP definition also has, and pkg.m99.run does not.
  const char* qualified[] = {"z.run", "pkg.m01.run", "a.run", "pkg.m99.run", "b.run"};
  int line = 0;
  for (const char* q : qualified) {
    spec.declarations.push_back({.symbol = std::string("syntax:") + q,
                                 .file_path = "plain/r.py",
                                 .name = "run",
                                 .qualified_name = q,
                                 .kind = "METHOD",
                                 .declaration = {line, 0, line + 1, 0},
                                 .selection = {line, 4, line, 7}});
    line += 2;
  }
  return spec;
}

SnapshotContents kinds_scenario() {
  ConverterIndex index;
  // Makes one implementation relationship for each ancestor and keeps their order. The list is
  // taken by value so that its strings can be moved out.
  const auto extends = [](std::vector<std::string> ancestors) {
    std::vector<ConverterRelationship> out;
    for (auto& a : ancestors) out.push_back({.symbol = std::move(a), .is_implementation = true});
    return out;
  };
  // Ancestors are listed in full, nearest first: LEAF names BLOCK, PARENT and NODE, not just its
  // direct parent. NODE needs no row, since it has no ancestors.
  index.symbols = {
      {.symbol = PARENT, .relationships = extends({NODE})},
      {.symbol = BLOCK, .relationships = extends({PARENT, NODE})},
      {.symbol = LEAF, .relationships = extends({BLOCK, PARENT, NODE})},
  };
  index.documents = {
      {.relative_path = "src/kinds.ts",
       .occurrences = {def(SHAPE_TYPE, {0, 17, 22}, {0, 0, 1, 1}), def(SHAPE_VALUE, {2, 13, 18}),
                       def(BUILD_FN, {4, 16, 21}, {4, 0, 6, 1}), ref(SHAPE_VALUE, {5, 9, 14})}},
      {.relative_path = "src/build.ts", .occurrences = {def(BUILD_TYPE, {0, 13, 18}, {0, 0, 3, 1})}},
      {.relative_path = "src/nodes.ts",
       .occurrences = {def(NODES_MODULE, {0, 0, 0}, {0, 0, 10, 0}), def(NODE, {0, 6, 10}, {0, 0, 1, 1}),
                       def(NODE_CONSTRUCTOR, {1, 0, 11}, {1, 0, 1, 1}), def(NODE_WALK, {1, 14, 18}, {1, 14, 1, 30}),
                       def(PARENT, {2, 6, 12}, {2, 0, 3, 1}), def(PARENT_LABEL, {2, 14, 19}), def(BLOCK, {4, 6, 11}, {4, 0, 5, 1}),
                       def(LEAF, {6, 6, 10}, {6, 0, 8, 1}), def(LEAF_HANDLE, {6, 20, 26}), ref(BUILD_FN, {7, 2, 7}),
                       ref(BUILD_FN, {9, 9, 14}), ref(NODE_CONSTRUCTOR, {9, 24, 28}), ref(BUILD_FN, {6, 12, 17}),
                       def(LEAF_SIZE_SET, {8, 6, 10}), def(LEAF_SIZE_GET, {8, 16, 20}),
                       def(LEAF_MODE_SET, {8, 26, 30}), ref(LEAF_SIZE_GET, {9, 30, 34})}},
      {.relative_path = "pkg/req/__init__.py", .occurrences = {def(REQ_MODULE_INIT, {0, 0, 0})}},
      {.relative_path = "pkg/cli.py", .occurrences = {ref(REQ_MODULE, {0, 9, 12})}},
      {.relative_path = "src/pkg/inst.py", .occurrences = {def(SRC_INSTALL, {0, 4, 11}, {0, 0, 1, 0})}},
      {.relative_path = "src/pkg/run.py",
       .occurrences = {def(SRC_MAIN, {2, 4, 8}, {2, 0, 4, 0}), ref(COPY_INSTALL, {3, 4, 11})}},
  };
  SnapshotContents spec;
  spec.scip = std::move(index);
  spec.files = {{.file_path = "src/build.ts"}, {.file_path = "src/kinds.ts"}, {.file_path = "src/nodes.ts"},
                {.file_path = "pkg/req/__init__.py"}, {.file_path = "pkg/cli.py"},
                {.file_path = "src/pkg/inst.py"},     {.file_path = "src/pkg/run.py"}};
  return spec;
}

SnapshotContents overlapping_ranges_scenario() {
  // The two ranges of OVER in c/one.py overlap: the reference at 3:4 lies in both, the one at 1:4
  // only in the first. The order of these definitions matters, because the outline takes the later
  // row; swapping them would give 0:0 to 4:0. Among the parameters, item has an enclosing range
  // and self has none, so both forms have to be left out.
  ConverterIndex index{
      .documents = {{.relative_path = "c/one.py",
                     .occurrences = {def(OVER, {0, 4, 8}, {0, 0, 4, 0}), def(OVER, {2, 4, 8}, {2, 0, 6, 0}),
                                     ref(CALLEE, {1, 4, 10}), ref(CALLEE, {3, 4, 10})}},
                    {.relative_path = "c/two.py",
                     .occurrences = {def(OVER, {0, 4, 8}, {0, 0, 2, 0}), ref(CALLEE, {1, 4, 10})}},
                    // def typed(self, item: T): scip-python and scip-typescript
                    // define parameters and type parameters as symbols,
                    {.relative_path = "c/three.py",
                     .occurrences = {def(TYPED, {0, 4, 9}, {0, 0, 1, 0}), def(TYPED + "(self)", {0, 10, 14}),
                                     def(TYPED + "(item)", {0, 16, 20}, {0, 16, 0, 23}),
                                     def(scip_symbol("`calls`/Box#[T]"), {0, 22, 23}),
                                     // and each key of an object literal ({range: r})
                                     def(scip_symbol("`calls`/range0:"), {1, 5, 10})}}},
      .chunk_size = 1};
  SnapshotContents spec;
  spec.scip = std::move(index);
  spec.files = {{.file_path = "c/one.py"}, {.file_path = "c/two.py"}, {.file_path = "c/three.py"}};
  return spec;
}

}  // namespace trevik::query::fixture
