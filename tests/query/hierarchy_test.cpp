// Call and type hierarchies from SCIP data, and their refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "query/query.hpp"
#include "query/scenario.hpp"
#include "query/service_fixture.hpp"
#include "symbols/symbols.hpp"

namespace trevik::query {
namespace {

using namespace ::testing;
using namespace fixture;
using models::CallHierarchyEntry;
using models::Location;
using models::Position;
using models::Range;
using models::SymbolInfo;
using models::TypeHierarchyEntry;

Location at(const std::string& path, std::int64_t l1, std::int64_t c1, std::int64_t l2, std::int64_t c2) {
  return Location{.path = path, .range = Range{.start = Position{l1, c1}, .end = Position{l2, c2}}};
}

SymbolInfo info(const std::string& symbol, std::optional<std::string> name, std::optional<std::string> kind) {
  return SymbolInfo{.symbol = symbol, .displayName = std::move(name), .kind = std::move(kind)};
}

class HierarchyTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    shared_home().ensure("nav", main_scenario());
    SnapshotContents syntax_only = main_scenario();
    syntax_only.scip.reset();
    shared_home().ensure("plain", syntax_only);
    SnapshotContents no_relationships = main_scenario();
    no_relationships.scip->write_relationships = false;
    shared_home().ensure("norel", no_relationships);
    shared_home().ensure("overlap", overlapping_ranges_scenario());
    shared_home().ensure("kinds", kinds_scenario());
  }
};

TEST_F(HierarchyTest, IncomingCallsComeFromTheInnermostEnclosingDefinition) {
  // The method's range spans fewer lines than its class's; a caller's stored
  // columns pass as they are, and where they are NULL (the method) the
  // symbol string names it.
  auto helper = service_->call_hierarchy("nav", "helper");
  EXPECT_EQ(helper.symbol, HELPER);
  EXPECT_THAT(
      helper.incoming,
      ElementsAre(CallHierarchyEntry{info(GREET, "greet", "METHOD"), at("src/app.py", 2, 8, 2, 14)},
                  CallHierarchyEntry{info(GREET, "greet", "METHOD"), at("src/app.py", 2, 20, 2, 26)},
                  // A recursive call lists the function as its own caller.
                  CallHierarchyEntry{info(HELPER, "helper", "Function"), at("src/util.py", 1, 12, 1, 18)}));
  // Never its own callee; a callee's missing columns fall back to the symbol.
  EXPECT_THAT(helper.outgoing,
              ElementsAre(CallHierarchyEntry{info(GREET, "greet", "METHOD"), at("src/util.py", 1, 4, 1, 9)}));
  EXPECT_EQ(helper.freshness.freshness, models::Freshness::FRESH);

  // A module-level reference has no caller.
  auto greet = service_->call_hierarchy("nav", GREET);
  EXPECT_THAT(greet.incoming, ElementsAre(CallHierarchyEntry{info(HELPER, "helper", "Function"),
                                                             at("src/util.py", 1, 4, 1, 9)}));
}

TEST_F(HierarchyTest, CallersWhereScipTypeScriptGivesNoRange) {
  // scip-typescript gives each file's module a range over the whole file, so
  // an import at the top would read as a call by the module: a reference
  // outside every function and class stays without a caller. A property
  // (handle = () => build()) has no range: the call is the property's, not
  // its class's; before the class's first member it is the class's.
  auto build = service_->call_hierarchy("kinds", BUILD_FN);
  EXPECT_THAT(build.incoming,
              ElementsAre(CallHierarchyEntry{info(LEAF, "Leaf", "TYPE"), at("src/nodes.ts", 6, 12, 6, 17)},
                          CallHierarchyEntry{info(LEAF_HANDLE, "handle", "TERM"), at("src/nodes.ts", 7, 2, 7, 7)}));
}

TEST_F(HierarchyTest, AConstructorIsShownWithItsClass) {
  // scip-typescript names every class's constructor `<constructor>`, which
  // alone says nothing of the class that a call creates; other members keep
  // their own names.
  const auto outline = service_->get_document_symbols("kinds", "src/nodes.ts");
  ASSERT_TRUE(outline.entries);
  std::map<std::string, std::optional<std::string>> shown;
  for (const auto& entry : *outline.entries) shown[entry.symbol] = entry.displayName;
  EXPECT_EQ(shown[NODE_CONSTRUCTOR], "Node.<constructor>");
  EXPECT_EQ(shown[NODE_WALK], "walk");
  EXPECT_EQ(shown[NODE], "Node");
}

TEST_F(HierarchyTest, OutgoingCallsScanTheLinesOfTheDefinition) {
  // Two calls on one line stay two; a call on the last line after the
  // range's end character counts; locals, the symbol itself and what is no
  // callable (the type RefOnly mentioned on line 3) never do.
  const std::vector<CallHierarchyEntry> from_greet = {
      {info(HELPER, "helper", "Function"), at("src/app.py", 2, 8, 2, 14)},
      {info(HELPER, "helper", "Function"), at("src/app.py", 2, 20, 2, 26)}};
  EXPECT_EQ(service_->call_hierarchy("nav", GREET).outgoing, from_greet);
  // References inside a nested definition count for the enclosing one.
  EXPECT_EQ(service_->call_hierarchy("nav", GREETER).outgoing, from_greet);
  // No enclosing range: no outgoing calls, although it has a definition.
  auto constant = service_->call_hierarchy("nav", CONST);
  EXPECT_THAT(constant.outgoing, IsEmpty());
  EXPECT_THAT(constant.incoming, IsEmpty());

  // One call site reached through two overlapping ranges is listed once; the
  // same position in another file is another call site.
  auto over = service_->call_hierarchy("overlap", OVER);
  EXPECT_THAT(over.outgoing,
              ElementsAre(CallHierarchyEntry{info(CALLEE, "callee", "METHOD"), at("c/one.py", 1, 4, 1, 10)},
                          CallHierarchyEntry{info(CALLEE, "callee", "METHOD"), at("c/one.py", 3, 4, 3, 10)},
                          CallHierarchyEntry{info(CALLEE, "callee", "METHOD"), at("c/two.py", 1, 4, 1, 10)}));
}

TEST_F(HierarchyTest, CallHierarchyRefusals) {
  EXPECT_THAT(refusal([&] { service_->call_hierarchy("nav", "syntax:a.b"); }),
              ElementsAre("callHierarchy",
                          "'syntax:a.b' is a syntax identifier: callHierarchy requires real SCIP "
                          "occurrence/enclosing-range data, which syntax declarations never carry.",
                          "syntax identifiers carry no SCIP call-edge data", "trevik reindex nav --scip"));
  for (const std::string name : {"helper", "no-such-name"}) {
    EXPECT_THAT(refusal([&] { service_->call_hierarchy("plain", name); }),
                ElementsAre("callHierarchy",
                            "callHierarchy is unavailable for plain: no SCIP call-edge data in "
                            "this snapshot",
                            "no SCIP occurrence/enclosing-range data in this snapshot",
                            "trevik reindex plain --scip"));
  }
  EXPECT_THROW(service_->call_hierarchy("nav", "SYNTAX:a.b"), symbols::SymbolNotFoundError);
}

TEST_F(HierarchyTest, ANameOfSeveralKindsAnswersForTheKindTheToolIsAbout) {
  auto calls = [this](const std::string& repo, const std::string& name) {
    return service_->call_hierarchy(repo, name).symbol;
  };
  auto types = [this](const std::string& repo, const std::string& name) {
    return service_->type_hierarchy(repo, name).symbol;
  };
  auto references = [this](const std::string& repo, const std::string& name) {
    return service_->find_references(repo, name).symbol;
  };
  // Each case: the name, the tool, and the symbol it answers for (empty: the
  // ambiguity of two candidates).
  const std::vector<std::tuple<
      const char*, std::function<std::string(const std::string&, const std::string&)>, std::string>>
      cases = {
          {"build", calls, BUILD_FN},
          {"build", types, BUILD_TYPE},
          {"Shape", types, SHAPE_TYPE},
          // A name written as a call names the function, for every tool.
          {"build()", calls, BUILD_FN},
          {"build(schema)", references, BUILD_FN},
          // A value may be a function; a type never is.
          {"Shape", calls, SHAPE_VALUE},
          // findReferences answers every kind: the ambiguity stands.
          {"build", references, ""},
      };
  for (const auto& [name, answer, symbol] : cases) {
    SCOPED_TRACE(name);
    if (!symbol.empty()) {
      EXPECT_EQ(answer("kinds", name), symbol);
      continue;
    }
    try {
      answer("kinds", name);
      ADD_FAILURE() << "answered";
    } catch (const symbols::AmbiguousSymbolError& e) {
      EXPECT_EQ(e.total(), 2u);
    }
  }
}

TEST_F(HierarchyTest, APropertyNamedAsCodeReadsItIsItsAccessor) {
  // The getter where there is one, else the setter; a full symbol string is
  // taken as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"size", LEAF_SIZE_GET},      {"Leaf.size", LEAF_SIZE_GET}, {"Leaf#size", LEAF_SIZE_GET},
      {"Leaf::mode", LEAF_MODE_SET}, {LEAF_SIZE_SET, LEAF_SIZE_SET},
  };
  for (const auto& [name, symbol] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(service_->resolve_definition("kinds", name).symbol, symbol);
    EXPECT_EQ(service_->find_references("kinds", name).symbol, symbol);
  }
  EXPECT_THROW(service_->resolve_definition("kinds", "Node.size"), symbols::SymbolNotFoundError);
}

TEST_F(HierarchyTest, APythonModuleNamedByItsPathIsDefinedAtTheTopOfItsFile) {
  // Imports name the module as a namespace, which has no definition; the
  // module's own symbol has one.
  for (const std::string name : {"pkg.req", "req"}) {
    SCOPED_TRACE(name);
    const auto found = service_->resolve_definition("kinds", name);
    EXPECT_EQ(found.symbol, REQ_MODULE_INIT);
    EXPECT_THAT(found.locations, ElementsAre(at("pkg/req/__init__.py", 0, 0, 0, 0)));
    EXPECT_EQ(service_->find_references("kinds", name).symbol, REQ_MODULE);
  }
  // A module that is not one, or one named by a qualifier that holds no module.
  for (const std::string name : {"pkg.cli", "Leaf.req"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(service_->resolve_definition("kinds", name), symbols::SymbolNotFoundError);
  }
}

TEST_F(HierarchyTest, AMemberNamedOnATypeThatInheritsItIsTheSupertypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Leaf.walk", NODE_WALK}, {"Block#walk", NODE_WALK}, {"Leaf.walk()", NODE_WALK}, {"Leaf::label", PARENT_LABEL},
  };
  for (const auto& [name, symbol] : cases) {
    SCOPED_TRACE(name);
    const auto found = service_->resolve_definition("kinds", name);
    EXPECT_EQ(found.symbol, symbol);
    EXPECT_EQ(found.locations.size(), 1u);
    EXPECT_EQ(service_->find_references("kinds", name).symbol, symbol);
    EXPECT_EQ(service_->call_hierarchy("kinds", name).symbol, symbol);
  }
  // A supertype does not inherit from its subtypes, and a name no supertype
  // defines stays unknown.
  for (const std::string name : {"Node.label", "Leaf.missing", "Nowhere.walk"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(service_->resolve_definition("kinds", name), symbols::SymbolNotFoundError);
    EXPECT_THROW(service_->find_references("kinds", name), symbols::SymbolNotFoundError);
  }
}

TEST_F(HierarchyTest, SupertypesFollowTypeEdgesOfTheSymbol) {
  auto child = service_->type_hierarchy("nav", "Child");
  EXPECT_EQ(child.symbol, CHILD);
  // The implementation edge and the type-definition edge; the dependency's
  // type has no location here, reference and definition edges are no type
  // edges. An enclosing range locates the whole definition, a bare
  // definition occurrence its name.
  EXPECT_THAT(child.supertypes,
              ElementsAre(TypeHierarchyEntry{info(BASE, "Base", "Class"), at("src/types.py", 0, 0, 2, 0)},
                          TypeHierarchyEntry{info(IFACE, "Iface", "TYPE"), at("src/types.py", 3, 6, 3, 11)}));
  EXPECT_THAT(child.subtypes, IsEmpty());
}

TEST_F(HierarchyTest, SubtypesScanEveryRelationshipList) {
  auto base = service_->type_hierarchy("nav", BASE);
  // NULL relationships: no supertypes, but subtypes; two edges of one list
  // give two entries.
  EXPECT_THAT(base.supertypes, IsEmpty());
  EXPECT_THAT(base.subtypes,
              ElementsAre(TypeHierarchyEntry{info(CHILD, "Child", "Class"), at("src/types.py", 5, 0, 7, 0)},
                          TypeHierarchyEntry{info(TWICE, "Twice", "TYPE"), at("src/types.py", 8, 0, 9, 0)},
                          TypeHierarchyEntry{info(TWICE, "Twice", "TYPE"), at("src/types.py", 8, 0, 9, 0)}));
  auto selfish = service_->type_hierarchy("nav", "Selfish");
  const TypeHierarchyEntry itself{info(SELFISH, "Selfish", "TYPE"), at("src/types.py", 10, 0, 11, 0)};
  EXPECT_THAT(selfish.supertypes, ElementsAre(itself));
  EXPECT_THAT(selfish.subtypes, ElementsAre(itself));
}

TEST_F(HierarchyTest, TypeHierarchyRefusals) {
  EXPECT_THAT(refusal([&] { service_->type_hierarchy("nav", "syntax:a.b"); }),
              ElementsAre("typeHierarchy",
                          "'syntax:a.b' is a syntax identifier: typeHierarchy requires real SCIP "
                          "relationship data, which syntax declarations never carry.",
                          "syntax identifiers carry no SCIP relationship data", "trevik reindex nav --scip"));
  const std::string missing =
      "typeHierarchy unavailable for this index: no symbol carries relationship data. This "
      "index was built with an unpatched `scip` (upstream through v0.9.0 never populates "
      "global_symbols.relationships \u2014 scip#464). setup.sh now installs a fixed build: "
      "re-run setup.sh, then `trevik reindex <slug>`. Do not read this as 'this type has no "
      "supertypes' \u2014 it is missing data, not an empty hierarchy.";
  // Without SCIP data and with SCIP data but no relationships alike, also for
  // a name that resolves to nothing; the recovery has no " --scip".
  for (const std::string repo : {"plain", "norel"}) {
    for (const std::string name : {"Child", "no-such-name"}) {
      EXPECT_THAT(refusal([&] { service_->type_hierarchy(repo, name); }),
                  ElementsAre("typeHierarchy", missing, "no SCIP relationship data in this snapshot",
                              "trevik reindex " + repo));
    }
  }
  // The same snapshot still answers references.
  EXPECT_EQ(service_->find_references("norel", "Child").symbol, CHILD);
}

}  // namespace
}  // namespace trevik::query
