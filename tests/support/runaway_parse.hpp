// A TSX source of 206 bytes whose parse does not finish: the grammar's
// error recovery keeps splitting its stack and runs for minutes while its
// memory grows into gigabytes. Parses of it have to be bounded.
#pragma once

#include <string>

namespace trevik::test_support {

inline const std::string RUNAWAY_TSX_SOURCE = std::string(
    "import Reactm 'react';\n"
    "export fssName=\n"
    "t\n"
    "const B = (\t =>B = [() => <>me=\"a\">{props.name}</div>;\n"
    "t\n"
    "const\005\000 B % () =>B = () => <><Ap from 're <>me=\"a\">{props.name}</d => <>me=\"a"
    "\">{props.n\001\007ep name=\"x\" /></>;\n",
    206);

}  // namespace trevik::test_support
