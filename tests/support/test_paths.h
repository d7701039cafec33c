// Where the programs and files the tests start or read are. Their paths are read when a
// test first asks, not compiled in: the build writes them to BINARY.paths next to each
// test binary (lines of NAME=PATH), so that the test objects are the same whatever folder
// the tree was built in, and a compiler cache serves them to every clone. An environment
// variable of the same name overrides the file. A name found in neither ends the test
// program with a message saying so.
#pragma once

namespace edge::testing {

// The path recorded under `name`: EDGE_AGENT_BINARY (the agent program), EDGE_STORE_CHILD
// (the store tests' second process) or EDGE_SOURCE_DIR (the source tree).
const char* TestPath(const char* name);

}  // namespace edge::testing

// A program that defines one of them itself before this header (a benchmark that runs the
// campaigns' agent with its own binary) keeps its own.
#ifndef EDGE_AGENT_BINARY
#define EDGE_AGENT_BINARY (::edge::testing::TestPath("EDGE_AGENT_BINARY"))
#endif
#ifndef EDGE_STORE_CHILD
#define EDGE_STORE_CHILD (::edge::testing::TestPath("EDGE_STORE_CHILD"))
#endif
#ifndef EDGE_SOURCE_DIR
#define EDGE_SOURCE_DIR (::edge::testing::TestPath("EDGE_SOURCE_DIR"))
#endif
