// vorn-profile cache: where programs' indexes are kept, how much they take,
// and a way to clear them.
#include "context.hpp"
#include "error.hpp"
#include "index_cache.hpp"
#include "io.hpp"
#include "table.hpp"

#include <vorn/text.hpp>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <tuple>

namespace vorn_profile {

// Registers the cache subcommand and returns the work it runs once the options are parsed. That
// work finds the index folder, lists its indexes and adds up their sizes; with --clear it unlinks
// them together with the partial ones, otherwise it reports the folder, the total and a table.
// Both branches fill one string, which a single call writes at the end.
Subcommand add_cache(CLI::App& app) {
  struct Options {
    bool clear = false;
  };
  // CLI11 keeps a reference to the flag and sets it while parsing, after this function has
  // returned; the lambda's copy of the shared pointer keeps that storage alive.
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "cache", "Show the index cache (where programs' indexes are kept and how much they take), "
               "or clear it\n\nThe cache keeps at most 4 GiB of indexes (VORN_INDEX_CACHE_LIMIT, "
               "in bytes, sets another bound); past that, those used least recently go first. "
               "Clearing it is always safe: an index is rebuilt when "
               "a command needs it.\n\nExample:\n  vorn-profile cache --clear");
  command->add_flag("--clear", options->clear, "Remove every index (and partial index) it holds");
  return {
      command, [options](const Context& context) {
        const auto folder = index_folder();
        if (!folder) {
          fail(Exit::Usage, "",
               "no cache folder can be used (XDG_CACHE_HOME and HOME name none, or a note "
               "above says why)");
        }
        auto indexes = cached_indexes(*folder);
        std::uint64_t total = 0;
        for (const auto& index : indexes) {
          total += index.bytes;
        }
        std::string out;
        if (options->clear) {
          std::size_t removed = 0;
          auto partial = cached_indexes(*folder, true);
          indexes.insert(indexes.end(), partial.begin(), partial.end());
          for (const auto& index : indexes) {
            // A file that is already gone or cannot be removed does not stop the loop; it is just
            // not counted.
            if (::unlink(index.path.c_str()) == 0) {
              ++removed;
            }
          }
          out = "Removed " + number_text(removed) + (removed == 1 ? " file (" : " files (") +
                bytes_text(total) + " of indexes) from " +
                vorn_text::printable_text(folder->string()) + "\n";
        } else {
          out = "Index cache: " + vorn_text::printable_text(folder->string()) + "\n" +
                number_text(indexes.size()) + (indexes.size() == 1 ? " index, " : " indexes, ") +
                bytes_text(total) + " (at most " + bytes_text(context.index_cache_limit) +
                " are kept; the least recently used go first)\n";
          // Last used first, equal times by ascending path: swapping a and b reverses the first
          // key alone. With a.used 20 and b.used 10, 10 < 20 puts a first.
          std::sort(indexes.begin(), indexes.end(), [](const CachedIndex& a, const CachedIndex& b) {
            return std::tie(b.used, a.path) < std::tie(a.used, b.path);
          });
          if (!indexes.empty()) {
            out += "\n";
            Table table({"index", "size"});
            for (const auto& index : indexes) {
              table.row({index.path.filename().string(), bytes_text(index.bytes)});
            }
            table.print(out);
          }
        }
        write_output("-", out, false);
      }};
}

} // namespace vorn_profile
