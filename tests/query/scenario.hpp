// The snapshots most query tests read: one repository whose SCIP data covers
// some files while others have only syntax declarations, one with more than
// ten candidates for a name, and the degraded variants.
#pragma once

#include <string>

#include "query/snapshot_fixture.hpp"

namespace trevik::query::fixture {

// SCIP symbols of the main scenario.
extern const std::string GREETER;   // src/app.py, class with an enclosing range
extern const std::string GREET;     // its method, no symbol information stored
extern const std::string CONST;     // src/app.py, definition without enclosing range
extern const std::string HELPER;    // src/util.py, calls itself
extern const std::string REF_ONLY;  // only ever referenced
extern const std::string UNUSED;    // symbol information but no occurrence
extern const std::string DUP;       // defined in b/a.py and in a/z.py (twice)
extern const std::string BASE;      // src/types.py, class with an enclosing range
extern const std::string IFACE;     // src/types.py, definition occurrence only
extern const std::string EXTERNAL;  // from another package, never defined here
extern const std::string CHILD;     // implements BASE, IFACE, EXTERNAL
extern const std::string TWICE;     // two type edges to BASE
extern const std::string SELFISH;   // a type edge to itself

// SCIP symbols of the kinds scenario.
extern const std::string SHAPE_TYPE;   // src/kinds.ts, an interface...
extern const std::string SHAPE_VALUE;  // ...and a value of the same name
extern const std::string BUILD_FN;     // src/kinds.ts, a function...
extern const std::string BUILD_TYPE;   // ...and src/build.ts, a class of the same name
extern const std::string NODE;         // src/nodes.ts: Leaf extends Block extends Parent
extern const std::string PARENT;       // extends Node, each class listing every ancestor
extern const std::string BLOCK;        // as scip-typescript writes them
extern const std::string LEAF;
extern const std::string NODES_MODULE;  // src/nodes.ts as a module, its range the whole file, which
                                        // imports BUILD_FN on a line outside the classes
extern const std::string LEAF_HANDLE;  // a property of Leaf without a range, calling BUILD_FN; Leaf
                                       // refers to BUILD_FN once more before it
extern const std::string LEAF_SIZE_GET;  // Leaf's property size, as scip-typescript names its
extern const std::string LEAF_SIZE_SET;  // get and set accessors
extern const std::string LEAF_MODE_SET;  // a property with a set accessor alone
extern const std::string NODE_CONSTRUCTOR;  // Node's, created once (new Node()) on that line
extern const std::string NODE_WALK;     // a method of Node
extern const std::string PARENT_LABEL;  // a field of Parent
extern const std::string SRC_INSTALL;   // src/pkg/inst.py's install, which src/pkg/run.py's main
extern const std::string COPY_INSTALL;  // calls as the installed copy's (scip-python, a src/ layout)
extern const std::string REQ_MODULE;       // pkg/req/__init__.py as scip-python names it where
                                           // pkg/cli.py imports it,
extern const std::string REQ_MODULE_INIT;  // and as it names the module's own definition

// SCIP symbols of the overlapping-ranges scenario.
extern const std::string OVER;    // defined twice in c/one.py, once in c/two.py
extern const std::string CALLEE;  // called from every range of OVER
extern const std::string TYPED;   // c/three.py, a method that defines its parameters too

// Syntax identifiers of the main scenario.
extern const std::string WIDGET_ID;  // src/plain.py class Widget
extern const std::string RENDER_ID;  // src/plain.py Widget.render
extern const std::string HIDDEN_ID;  // src/app.py (SCIP-covered) declaration

// SCIP-covered: src/app.py, src/util.py, src/types.py, a/z.py, b/a.py.
// Syntax rows: those plus src/plain.py (parsed), src/partial.py (partial),
// src/empty.py (parsed, no declarations), src/broken.py (failed),
// src/big.py (skipped), notes.txt (unsupported).
SnapshotContents main_scenario();

// Seven SCIP definitions and five syntax declarations named "run".
SnapshotContents ambiguous_scenario();

// Names shared by symbols of different kinds, and a class chain whose
// relationship lists name every ancestor.
SnapshotContents kinds_scenario();

// A symbol defined twice in one file with overlapping enclosing ranges, and
// once in a second file; each range's lines call the same callee. One chunk
// per line.
SnapshotContents overlapping_ranges_scenario();

}  // namespace trevik::query::fixture
