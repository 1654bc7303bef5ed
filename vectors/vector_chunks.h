#pragma once
// The sentence rules of VectorIndexStore::SplitIntoChunks, one pass over
// the text each.
//
// Thread-safety: plain functions, safe from any thread.

#include <functional>
#include <string_view>
#include <vector>

namespace quelo::vectors {

// The text cut between sentences, so the parts put together give it back:
// after . ! ? or … (with up to two closing quotes or brackets) where white
// space follows; after a full-width sentence end (with up to two
// full-width closers) unless another such closer follows; after every
// line break. Empty parts are left out.
std::vector<std::string_view> SentenceParts(std::string_view text);
// The same parts handed over one at a time, none kept.
void ForEachSentencePart(std::string_view text, const std::function<void(std::string_view)>& on_part);

// Whether a part ends a sentence: a sentence end (with any closers) or a
// line break, then only white space.
bool EndsSentence(std::string_view part);

}  // namespace quelo::vectors
