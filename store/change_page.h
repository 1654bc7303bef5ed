#pragma once
// ChangePage: one page of the rows a device changed itself, in the order
// they were written (their local change number), the number of each row,
// and the number of the last row on the page: what the next page starts
// after.

#include <cstdint>
#include <vector>

namespace quelo {

template <typename Row>
struct ChangePage {
  std::vector<Row> Rows;
  std::vector<int64_t> Seqs;  // the change number of each row
  int64_t LastSeq = 0;        // 0 when the page is empty
};

}  // namespace quelo
