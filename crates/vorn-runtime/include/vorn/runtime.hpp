// The profile builder: turns a compiled program into per-tile profile steps with
// the points where each tile's cycle counter is read, decodes the counters the
// device writes back into a profile report, lays out every tile's memory, and
// counts the phases of host transfers. This header includes the builder's
// headers by concern, and the compiler's, package's and exchange's:
//
//   <vorn/runtime/error.hpp>          Error, Result, InvariantViolation
//   <vorn/runtime/graph.hpp>          ExecutableGraph, InitialBuffer
//   <vorn/runtime/metadata.hpp>       profile_metadata
//   <vorn/runtime/steps.hpp>          profile_steps, profile_board, step builders
//   <vorn/runtime/decoder.hpp>        ProfileLayout, decode_board, region sizes
//   <vorn/runtime/memory_profile.hpp> allocator_memory_profile
//   <vorn/runtime/host_transfer.hpp>  host_transfer_phase_count
//
// <vorn/runtime/parallel.hpp> (whole-board work on all cores with the failure
// at the lowest position) is included by name where it is used;
// <vorn/runtime/reference.hpp> (the direct forms tests compare against) is not
// included: it is for tests and benchmarks only.
#pragma once

#include <vorn/compiler.hpp>
#include <vorn/exchange.hpp>
#include <vorn/package.hpp>
#include <vorn/runtime/decoder.hpp>
#include <vorn/runtime/error.hpp>
#include <vorn/runtime/graph.hpp>
#include <vorn/runtime/host_transfer.hpp>
#include <vorn/runtime/memory_profile.hpp>
#include <vorn/runtime/metadata.hpp>
#include <vorn/runtime/steps.hpp>
