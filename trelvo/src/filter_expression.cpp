/*
 * Parses a filter expression that compares dest with one value, given as a quoted literal or a
 * numbered parameter. A single index moves left to right through field name, '=', value and end of
 * text, skipping blanks between them. Each step that fails sets error and returns false at once,
 * and the output is written only after the whole text has been accepted.
 */
#include "filter_expression.h"

namespace trelvo {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_blanks(const std::string& s, std::size_t& i) {
    while (i < s.size() && is_blank(s[i])) ++i;
}

// A parameter value may be given bare or quoted, as DDS tools do: 'NAME'.
std::string unquote_param(const std::string& p) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (p.size() >= 2 && p.front() == '\'' && p.back() == '\'') {
        std::string out;
        for (std::size_t i = 1; i + 1 < p.size(); ++i) {
            out.push_back(p[i]);
            // A doubled quote inside gives one: 'it''s' becomes it's. The i + 2 bound keeps the
            // closing quote from being taken as the second of a pair.
            if (p[i] == '\'' && i + 2 < p.size() && p[i + 1] == '\'') ++i;
        }
        return out;
    }
    return p;
}

}  // namespace

bool parse_dest_filter(const std::string& expr, const std::vector<std::string>& params,
                       DestFilter& out, std::string& error) {
    std::size_t i = 0;
    skip_blanks(expr, i);
    static const std::string field = "dest";
    const std::size_t name_at = i;
    // After the blanks i is at most the size, which compare() allows, so an empty expression fails
    // here instead of throwing.
    if (expr.compare(i, field.size(), field) != 0) {
        error = "expected the field name 'dest' at offset " + std::to_string(i);
        return false;
    }
    i += field.size();
    // Rejects longer names that merely begin with the field, such as "destination".
    if (i < expr.size() && !is_blank(expr[i]) && expr[i] != '=') {
        error = "unknown field name starting at offset " + std::to_string(name_at) +
                " (only 'dest' is supported)";
        return false;
    }
    skip_blanks(expr, i);
    if (i >= expr.size() || expr[i] != '=') {
        error = "expected '=' after 'dest' (only equality is supported)";
        return false;
    }
    ++i;
    skip_blanks(expr, i);
    std::string value;
    if (i < expr.size() && expr[i] == '\'') {
        ++i;
        bool closed = false;
        while (i < expr.size()) {
            char c = expr[i++];
            if (c == '\'') {
                // Two quotes in a row stand for one in the value; a single one closes it. So ''
                // alone is a valid empty value.
                if (i < expr.size() && expr[i] == '\'') {
                    value.push_back('\'');
                    ++i;
                    continue;
                }
                closed = true;
                break;
            }
            value.push_back(c);
        }
        if (!closed) {
            error = "unterminated quoted value";
            return false;
        }
    } else if (i < expr.size() && expr[i] == '%') {
        ++i;
        std::size_t start = i;
        unsigned long index = 0;
        // At most three digits are read, so index cannot exceed 999 or overflow. A fourth digit is
        // left over and fails the end-of-text check.
        while (i < expr.size() && expr[i] >= '0' && expr[i] <= '9' && i - start < 3) {
            index = index * 10 + unsigned(expr[i] - '0');
            ++i;
        }
        if (i == start) {
            error = "expected a parameter number after '%'";
            return false;
        }
        // Numbering starts at 0, so with one parameter only %0 is accepted.
        if (index >= params.size()) {
            error = "parameter %" + std::to_string(index) + " is not given (" +
                    std::to_string(params.size()) + " parameters)";
            return false;
        }
        value = unquote_param(params[index]);
    } else {
        error = "expected a quoted value or a parameter (%0) after '='";
        return false;
    }
    skip_blanks(expr, i);
    // For dest = 'A' x with single blanks, i stops at 11, the offset of the x.
    if (i != expr.size()) {
        error = "unexpected text at offset " + std::to_string(i) +
                " (only a single  dest = 'NAME'  comparison is supported)";
        return false;
    }
    out.dest = std::move(value);
    return true;
}

}  // namespace trelvo
