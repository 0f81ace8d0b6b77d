// The filter expressions that libtrelvo applies itself:
//     dest = 'NAME'
//     dest = %0            (NAME taken from params[0])
// Blanks around the tokens are allowed; the field name is case-sensitive and
// a quoted value may contain a doubled quote ('') standing for one quote.
// Kept apart from the rest of the library so a fuzzer can target it.
#pragma once

#include <string>
#include <vector>

namespace trelvo {

struct DestFilter {
    std::string dest;  // the destination a message must carry to pass
};

// Parses expr. On success fills out and returns true; otherwise returns false
// and puts a one-line reason into error. Never throws except std::bad_alloc.
bool parse_dest_filter(const std::string& expr, const std::vector<std::string>& params,
                       DestFilter& out, std::string& error);

}  // namespace trelvo
