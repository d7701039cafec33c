// Precompiled once per build tree and reused by every test binary and tests/support
// (tests/CMakeLists.txt, EDGE_PCH): the libraries' set plus GoogleTest and GoogleMock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "../src/pch.h"
