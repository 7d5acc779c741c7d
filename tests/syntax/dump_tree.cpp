// Prints the parse tree of a file with field names, for writing rules:
//   syntax_dump_tree FILE [LANGUAGE]
// Without LANGUAGE the language comes from the file's extension. Anonymous
// nodes are shown quoted; each line ends with the node's byte range.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "syntax/syntax.hpp"

namespace {

// Walks the tree in source order, parent before children, with its own stack instead of recursion,
// so a deeply nested tree does not use up the call stack.
void dump(const trevik::syntax::Node& root) {
  struct Item {
    trevik::syntax::Node node;
    std::string field;
    int depth;
  };
  std::vector<Item> stack{{root, "", 0}};
  while (!stack.empty()) {
    // Taken as a copy because pop_back destroys the element, and the pushes below may move the
    // stack's storage while n is still in use.
    Item item = stack.back();
    stack.pop_back();
    const auto& n = item.node;
    std::cout << std::string(static_cast<std::size_t>(item.depth) * 2, ' ');
    if (!item.field.empty()) std::cout << item.field << ": ";
    if (n.is_named()) {
      std::cout << n.type();
    } else {
      std::cout << trevik::common::repr(n.type());
    }
    if (n.is_missing()) std::cout << " (MISSING)";
    if (n.has_error()) std::cout << " (has errors)";
    std::cout << " [" << n.start_byte() << ", " << n.end_byte() << ") " << n.start_point().row << ":"
              << n.start_point().column << "-" << n.end_point().row << ":" << n.end_point().column << "\n";
    const auto children = n.children();
    // Children are pushed last to first so that the first is popped next: three go on as 2, 1, 0.
    // The test runs before the decrement, so index 0 is reached and a leaf pushes nothing.
    for (std::size_t i = children.size(); i-- > 0;) {
      stack.push_back(
          {children[i], std::string(n.field_name_for_child(static_cast<std::uint32_t>(i))), item.depth + 1});
    }
  }
}

}  // namespace

// Exits with 2 for a wrong argument count or when no language is found, 1 when the file cannot be
// read or an exception is caught, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: syntax_dump_tree FILE [LANGUAGE]\n";
    return 2;
  }
  std::string language;
  // A named language wins over the extension. That matters for a C++ header called "util.h", which
  // the path lookup takes for C.
  if (argc == 3) {
    language = argv[2];
  } else if (auto found = trevik::syntax::language_for_path(argv[1])) {
    language = *found;
  } else {
    std::cerr << "no language for " << argv[1] << "; name one\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string source = buffer.str();
  // A language given as an argument has not been checked before this point. Since dump prints as
  // it goes, an exception may follow lines already written.
  try {
    trevik::syntax::ParserPool pool;
    const auto tree = pool.parse(language, source);
    dump(tree.root_node());
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
