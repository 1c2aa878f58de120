#pragma once

// Saving and restoring the serializable part of the node tree ("nodes" file).

#include "node_tree.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tervik::pellum_sdk {

// The saved form of every node whose whole path is serializable.
Variant serialize_tree(const NodeTree& tree);

// Writes `text` to `file` atomically: a temporary file beside it (mode 0600), flushed to disk,
// then renamed over the old one. Throws std::system_error on failure.
void write_file_atomically(const std::string& file, const std::string& text);

// Writes texts to a file off the calling thread: submit() hands a text to a writer thread (a
// text still waiting is replaced: only the newest is written), write_now() writes on the calling
// thread after any write in progress and drops an older text still waiting. The destructor
// writes what is waiting. Failures go to `report`, which may run on the writer thread.
//
// Lock order: write_mutex_, then mutex_.
class BackgroundFileWriter {
  public:
    BackgroundFileWriter(std::string file, std::function<void(const std::string&)> report);
    ~BackgroundFileWriter();
    BackgroundFileWriter(const BackgroundFileWriter&) = delete;
    BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

    void submit(std::string text);
    void write_now(const std::string& text);

  private:
    void run();
    void write(const std::string& text);

    const std::string file_;
    const std::function<void(const std::string&)> report_;
    std::mutex write_mutex_; // held while the file is written
    std::mutex mutex_;       // guards the members below
    std::condition_variable wake_;
    std::optional<std::string> waiting_;
    bool stopping_ = false;
    std::thread thread_; // started by the first submit
};

// Reads the nodes file. A missing file gives nullopt. A file that cannot be parsed is renamed
// aside ("<file>.corrupt-<unix time>"), reported through `report`, and gives nullopt; when it
// cannot be moved aside, `must_not_overwrite` is set so that the caller never replaces it.
std::optional<Variant> load_nodes_file(const std::string& file,
                                       const std::function<void(const std::string&)>& report,
                                       bool& must_not_overwrite);

// Re-creates the saved nodes below the root, parents first, calling `created` for each.
// Malformed entries are reported and skipped with their subtree.
void restore_tree(NodeTree& tree, const Variant& saved,
                  const std::function<void(const NodePath&)>& created,
                  const std::function<void(const std::string&)>& report);

} // namespace tervik::pellum_sdk
