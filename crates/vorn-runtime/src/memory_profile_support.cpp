// Naming rules, region records and region order shared by both memory profiles.
#include "memory_profile_support.hpp"

#include <numeric>
#include <tuple>

namespace vorn_runtime::detail {

using vorn_compiler::Allocation;
using vorn_compiler::AllocationKind;
using vorn_compiler::KernelCommand;
using vorn_package::memory_profile::MemoryRegion;

namespace {

// Keys as strings made once: the longer ones would otherwise be allocated anew
// for every look-up.
const std::string BLOCK_ROW_KEY = "output_block_row";
const std::string BLOCK_COLUMN_KEY = "output_block_column";

// The label under LABEL_KEY wins, and a command without one is called by its operation. The result
// refers into the command, so it is good only while the command lives.
const std::string& command_label(const KernelCommand& command) {
  const auto label = command.metadata.find(std::string(LABEL_KEY));
  return label != command.metadata.end() ? label->second : command.specialization.operation;
}

} // namespace

std::vector<const vorn_package::Binding*> bindings_in_naming_order(const ExecutableGraph& graph) {
  std::vector<const vorn_package::Binding*> bindings;
  bindings.reserve(graph.host_inputs.size() + graph.host_outputs.size() + graph.outputs.size());
  // This order carries into region names: both profiles list the bindings that overlap an
  // allocation by their position here, so swapping the lists would change the joined names.
  for (const auto* list : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const auto& binding : *list) {
      // The pointers lead into the graph's own lists, so the graph must outlive them and the lists
      // must not be resized meanwhile.
      bindings.push_back(&binding);
    }
  }
  return bindings;
}

std::uint64_t phase_after_staging(std::uint64_t phase) {
  // Adding one to the largest value would wrap to 0, and the staging buffer would then be matched
  // against the commands of phase 0.
  if (phase == std::numeric_limits<std::uint64_t>::max()) {
    throw std::overflow_error("staging phase " + decimal_text(phase) +
                              " has no following phase number");
  }
  return phase + 1;
}

std::string producer_name(const KernelCommand& producer) {
  const auto& metadata = producer.metadata;
  const auto row = metadata.find(BLOCK_ROW_KEY);
  const auto column = metadata.find(BLOCK_COLUMN_KEY);
  // Both coordinates must be present; with either missing, the name falls back to the label. A
  // gemm_ command with row 2 and column 3 gives "GEMM accumulator block (2, 3)", even if it has a
  // label.
  if (producer.specialization.operation.starts_with("gemm_") && row != metadata.end() &&
      column != metadata.end()) {
    return "GEMM accumulator block (" + row->second + ", " + column->second + ")";
  }
  return "output of " + command_label(producer);
}

std::string consumer_name(const KernelCommand& consumer) {
  return "input to " + command_label(consumer);
}

std::string fallback_name(const Allocation& allocation) {
  // Tensor 7 staged for phase 3 becomes "tensor 7 staging for phase 3"; any other kind of
  // allocation becomes "tensor 7 home".
  if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind)) {
    return "tensor " + decimal_text(allocation.tensor.value) + " staging for phase " +
           decimal_text(staging->phase);
  }
  return "tensor " + decimal_text(allocation.tensor.value) + " home";
}

std::string joined_names(std::span<const std::string> names) {
  std::string joined;
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index != 0) {
      joined += ", ";
    }
    joined += names[index];
  }
  return joined;
}

MemoryRegion region_of(const Allocation& allocation, std::string name) {
  return MemoryRegion{
      .address = allocation.address,
      .size = allocation.size,
      .category = std::holds_alternative<AllocationKind::Home>(allocation.kind)
                      ? "home"
                      : "exchange_staging",
      .name = std::move(name),
      .tensor = allocation.tensor.value,
      .live_from = allocation.live_from,
      .live_until = allocation.live_until,
  };
}

std::vector<MemoryRegion> sorted_by_address_and_live_range(std::vector<MemoryRegion> regions) {
  if (regions.size() < 2) {
    return regions;
  }
  // Positions are sorted in place of the regions, so the regions stay put while their keys are
  // read. Addresses 64, 0, 64 with equal live ranges give the order 1, 0, 2.
  std::vector<std::size_t> order(regions.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The position as the last key keeps ties in allocation order.
  const auto key = [&](std::size_t position) {
    const MemoryRegion& region = regions[position];
    return std::tuple(region.address, region.live_from, region.live_until, position);
  };
  std::ranges::sort(order,
                    [&](std::size_t left, std::size_t right) { return key(left) < key(right); });
  std::vector<MemoryRegion> sorted;
  sorted.reserve(regions.size());
  for (const std::size_t position : order) {
    // Each position occurs once in the order, so no region is read after it has been moved from.
    sorted.push_back(std::move(regions[position]));
  }
  return sorted;
}

} // namespace vorn_runtime::detail
