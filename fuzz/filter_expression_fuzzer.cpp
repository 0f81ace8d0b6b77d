// libFuzzer target: the subscription filter expressions that libtrelvo parses
// itself (trelvo/src/filter_expression.h), as the dest filter factory gets
// them from Fast DDS - for its own readers and for remote readers' filters
// that a writer evaluates.
//
// Input: the expression, then its parameters, separated by NUL bytes (the
// expression and the parameters arrive as C strings, so none holds a NUL):
//   EXPR \0 PARAM0 \0 PARAM1 ...   (at most 8 parameters are used)
//
// Checks, besides no crash, leak, UB or exception:
//   - a refusal carries a reason;
//   - what parses re-parses the same: the value printed back as
//     dest = 'VALUE' (quotes doubled) parses to the same value, with and
//     without blanks, and so does dest = %0 given the quoted value as
//     parameter 0;
//   - parsing is deterministic.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "filter_expression.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "filter_expression_fuzzer: %s\n", what);
    __builtin_trap();
}

std::string quoted(const std::string& value) {
    std::string q = "'";
    for (char c : value) {
        q.push_back(c);
        if (c == '\'') q.push_back('\'');
    }
    q.push_back('\'');
    return q;
}

void expect_value(const std::string& expr, const std::vector<std::string>& params,
                  const std::string& value, const char* what) {
    trelvo::DestFilter f;
    std::string error;
    if (!trelvo::parse_dest_filter(expr, params, f, error)) fail(what);
    if (f.dest != value) fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            if (fields.size() > 8) break;
            fields.emplace_back();
        } else {
            fields.back().push_back(static_cast<char>(data[i]));
        }
    }
    const std::string expr = fields[0];
    const std::vector<std::string> params(fields.begin() + 1, fields.end());

    trelvo::DestFilter f;
    std::string error;
    const bool ok = trelvo::parse_dest_filter(expr, params, f, error);
    if (!ok) {
        if (error.empty()) fail("refused without a reason");
        trelvo::DestFilter g;
        std::string error2;
        if (trelvo::parse_dest_filter(expr, params, g, error2) || error2 != error)
            fail("parsing is not deterministic");
        return 0;
    }

    expect_value(expr, params, f.dest, "parsing is not deterministic");
    const std::string q = quoted(f.dest);
    expect_value("dest = " + q, {}, f.dest, "printed expression does not re-parse the same");
    expect_value("dest=" + q, {}, f.dest,
                 "printed expression without blanks does not re-parse the same");
    expect_value(" \t dest \r\n= " + q + " \n", {}, f.dest,
                 "printed expression with blanks does not re-parse the same");
    expect_value("dest = %0", {q}, f.dest, "quoted parameter does not re-parse the same");
    return 0;
}
