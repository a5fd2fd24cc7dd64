// How a simulated pod's device record is described in files: in a run file's
// header and in a board's shard alike.
#pragma once

#include "record_schema.hpp"

#include <vorn/model.hpp>

namespace vorn_files::detail {

template <> struct Schema<vorn_model::PodHold> {
  using Hold = vorn_model::PodHold;
  static constexpr auto fields =
      std::tuple{field("phase", &Hold::phase), field("epoch", &Hold::epoch),
                 field("release", &Hold::release), field("link_cycles", &Hold::link_cycles)};
};

template <> struct Schema<vorn_model::PodBoardRecord> {
  using Record = vorn_model::PodBoardRecord;
  static constexpr auto fields =
      std::tuple{field("board", &Record::board), field("start", &Record::start),
                 field("drift_ppm", &Record::drift_ppm), field("holds", &Record::holds)};
};

} // namespace vorn_files::detail
