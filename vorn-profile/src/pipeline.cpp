/*
 * Loads a run and builds on demand what is derived from it, keeping results in members for later
 * calls. The shape reads the cycle timeline, the analysis takes that timeline and the memory
 * peaks, and the diagnosis takes the shape, the analysis, the memory size and the pod's waits. A
 * pipeline made beside another shares its program and passes memory questions on to it. A run that
 * cannot be followed or analysed ends in fail() with its path.
 */
#include "pipeline.hpp"

#include "error.hpp"
#include "progress.hpp"

#include <vorn/pod_analysis.hpp>
#include <vorn/text.hpp>

#include <utility>

namespace vorn_profile {

RunPipeline::RunPipeline(const Context& context, const std::string& program_path,
                         const std::string& run_path, std::size_t top, TilePrograms tile_programs)
    : RunPipeline(context, program_path, top,
                  load_run_through_index(context, program_path, run_path, tile_programs)) {}

// Members are initialized in the order the class declares them, so held_memory_ is filled before
// at_peak_ and memory_size_ are taken from it; the declarations must keep that order.
RunPipeline::RunPipeline(const Context& context, const std::string& program_path, std::size_t top,
                         ProgramAndRun loaded)
    : context_(context), program_path_(program_path), top_(top),
      program_(std::move(loaded.program)), run_(std::move(loaded.run)),
      held_memory_(std::move(loaded.memory)), at_peak_(std::exchange(held_memory_.at_peak, {})),
      memory_size_(held_memory_.memory_size) {}

// The path is read while the parameter still holds the program; run_ then uses the member, as the
// parameter has been moved from.
RunPipeline::RunPipeline(const Context& context, std::shared_ptr<const LoadedProgram> program,
                         const std::string& run_path, std::size_t top)
    : context_(context), program_path_(program->path), top_(top), program_(std::move(program)),
      run_(load_run(context, run_path, *program_)) {}

// The first pipeline's program may still be null here, so its path is passed too. The memory
// members stay empty, which sends memory questions to first_.
RunPipeline::RunPipeline(const Context& context, RunPipeline& first, const std::string& run_path,
                         std::size_t top)
    : context_(context), program_path_(first.program_path_), top_(top), program_(first.program_),
      run_(load_run_beside(context, first.run_, first.program_.get(), first.program_path_,
                           run_path)),
      first_(&first) {}

const LoadedProgram& RunPipeline::program() {
  // The first pipeline loads the program if need be, so both hold one copy and the file is not
  // read twice.
  if (!program_ && first_ != nullptr) {
    static_cast<void>(first_->program());
    program_ = first_->program_;
  }
  if (!program_) {
    program_ = std::make_shared<const LoadedProgram>(load_program(context_, program_path_));
  }
  return *program_;
}

const vorn_timeline::Timeline& RunPipeline::timeline(vorn_timeline::TimeUnit unit) {
  // The enum's value picks the slot, and there are two: a further unit needs a larger array.
  auto& timeline = timelines_[static_cast<std::size_t>(unit)];
  if (!timeline) {
    timeline = std::make_unique<vorn_timeline::Timeline>(build_timeline(run_, unit));
  }
  return *timeline;
}

const vorn_analysis::RunShape& RunPipeline::shape() {
  if (!shape_) {
    auto shape = vorn_analysis::RunShape::of(timeline());
    if (!shape) {
      fail(Exit::DataError, run_.path, to_string(shape.error()));
    }
    shape_ = std::make_unique<vorn_analysis::RunShape>(std::move(*shape));
  }
  return *shape_;
}

const vorn_package::memory_profile::MemoryProfile& RunPipeline::memory() {
  if (!memory_ && first_ != nullptr) {
    return first_->memory();
  }
  if (!memory_) {
    // The index's profile is given up here whether or not it can be used; failing that, the
    // program supplies it.
    memory_ = memory_at_hand(std::exchange(held_memory_, {}), program_path_);
  }
  if (!memory_) {
    memory_ = memory_profile(context_, program());
  }
  return *memory_;
}

// Tries the peaks that came with the load, then the index, then the program. Each branch that sets
// at_peak_ also sets memory_size_, which memory_size() relies on.
const vorn_analysis::MemoryAtPeak& RunPipeline::memory_at_peak() {
  if (!at_peak_ && !memory_ && first_ != nullptr) {
    return first_->memory_at_peak();
  }
  if (!at_peak_) {
    const auto phases = run_.model.outline().phase_count();
    if (!memory_) {
      if (auto from_index = memory_peaks(held_memory_.field(), phases)) {
        memory_size_ = from_index->memory_size;
        at_peak_ = std::move(from_index->at_peak);
        return *at_peak_;
      }
    }
    vorn_analysis::MemoryAtPeak at_peak(phases);
    if (!memory_ && held_memory_.field().empty()) {
      // Laid out from the program, each tile's peak taken as it comes: the
      // whole profile is not held for peaks alone.
      auto peaks = memory_peaks(context_, program());
      if (!peaks) {
        fail(Exit::DataError, program().path, "memory profile: " + to_string(peaks.error()));
      }
      at_peak = std::move(peaks->at_peak);
      memory_size_ = peaks->memory_size;
    } else {
      // The whole profile, which also tells what is wrong with the index's.
      const auto& memory = this->memory();
      for (const auto& tile : memory.tiles) {
        at_peak.add(tile);
      }
      memory_size_ = memory.memory_size;
    }
    at_peak_ = std::move(at_peak);
  }
  return *at_peak_;
}

std::optional<std::uint32_t> RunPipeline::memory_tiles_from_index(
    const std::function<void(vorn_package::memory_profile::TileMemory&&)>& each) const {
  if (memory_ || held_memory_.field().empty()) {
    return std::nullopt;
  }
  vorn_package::memory_profile::MemoryProfile frame;
  const auto read = vorn_files::read_index_memory_tiles(held_memory_.field(), frame, each);
  if (!read || !*read) {
    return std::nullopt;
  }
  return frame.memory_size;
}

void RunPipeline::for_each_memory_tile(
    const std::function<void(const vorn_package::memory_profile::TileMemory&)>& each) {
  if (!memory_ && first_ != nullptr) {
    first_->for_each_memory_tile(each);
    return;
  }
  // Checked whole before a tile is given: a damaged profile is then read
  // from the program instead, as the whole profile would be.
  if (memory_tiles_from_index([](vorn_package::memory_profile::TileMemory&&) {})) {
    // Only this second pass gives tiles out. Had the first done so and failed at tile 3, the
    // fallback below would give tiles 0 to 2 again.
    static_cast<void>(memory_tiles_from_index(
        [&](vorn_package::memory_profile::TileMemory&& tile) { each(tile); }));
    return;
  }
  for (const auto& tile : memory().tiles) {
    each(tile);
  }
}

std::uint32_t RunPipeline::memory_size() {
  if (!at_peak_ && !memory_ && first_ != nullptr) {
    return first_->memory_size();
  }
  // Called for its side effect of filling memory_size_.
  static_cast<void>(memory_at_peak());
  return memory_size_;
}

const vorn_analysis::Analysis& RunPipeline::analysis() {
  if (!analysis_) {
    // A run whose synchronizations cannot be followed is refused before the
    // work of analysing it.
    static_cast<void>(shape());
    const auto& cycles = timeline();
    const auto& memory = memory_at_peak();
    Progress progress(context_, "analysing " + std::to_string(cycles.tiles().size()) +
                                    " tiles of " + vorn_text::printable_text(run_.path));
    auto analysis = vorn_analysis::analyse(cycles, memory, top_);
    if (!analysis) {
      fail(Exit::DataError, run_.path, to_string(analysis.error()));
    }
    analysis_ = std::move(*analysis);
  }
  return *analysis_;
}

std::vector<vorn_analysis::PodWait> RunPipeline::pod_waits() {
  // Waits that were set win even when the list is empty; the device record is then not consulted.
  if (pod_waits_) {
    return *pod_waits_;
  }
  const auto& device = run_.model.run().device;
  if (!device || !device->pod) {
    return {};
  }
  return vorn_analysis::pod_waits(shape(), *device->pod);
}

const vorn_analysis::Diagnosis& RunPipeline::diagnosis() {
  if (!diagnosis_) {
    const auto& shape = this->shape();
    // The result is kept, so pod waits set after this have no effect on it.
    diagnosis_ = vorn_analysis::diagnose(shape, analysis(), memory_size(), pod_waits());
  }
  return *diagnosis_;
}

void RunPipeline::let_timelines_go() {
  // The shape refers to a timeline, so it goes first. References that timeline() and shape()
  // returned earlier dangle from here on.
  shape_.reset();
  for (auto& timeline : timelines_) {
    timeline.reset();
  }
}

// Each kernel appears once: tiles running a, b and b, c give a, b, c. The set holds views, so the
// text of the steps' kernel names must outlive it.
std::set<std::string_view> run_kernels(const vorn_analysis::RunShape& shape) {
  std::set<std::string_view> kernels;
  // The shape's tile count indexes the timeline's tiles, so the two must correspond.
  for (std::size_t tile = 0; tile < shape.tiles().size(); ++tile) {
    for (const auto& step : shape.timeline().tiles()[tile].steps) {
      if (step.kind == vorn_package::ProfileStepKind::Compute) {
        kernels.insert(step.kernel);
      }
    }
  }
  return kernels;
}

} // namespace vorn_profile
