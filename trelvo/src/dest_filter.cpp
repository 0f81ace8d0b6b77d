/*
 * Builds content filters that pass a message only when its serialized dest field equals one fixed
 * name. The factory checks the filter class and type names, has parse_dest_filter turn expression
 * and parameters into that name, and stores it in a filter instance. evaluate then runs per sample
 * on the raw payload, without deserializing the whole message. Instances are created and deleted
 * by the factory, which relies on this when it casts them back.
 */
#include "dest_filter.h"

#include "filter_expression.h"
#include "message_codec.h"
#include "message_type.h"

#include <fastdds/dds/topic/IContentFilter.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace trelvo {

using eprosima::fastdds::dds::IContentFilter;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

namespace {

class DestFilterInstance final : public IContentFilter {
public:
    explicit DestFilterInstance(std::string dest) : dest_(std::move(dest)) {}

    bool evaluate(const SerializedPayload& payload, const FilterSampleInfo&,
                  const GUID_t&) const override {
        const char* dest = nullptr;
        std::size_t len = 0;
        // A payload whose dest cannot be read does not pass. Lengths are compared first, so memcmp
        // stays within both buffers and a mere prefix does not match: "ab" fails against "abc".
        if (!peek_dest(payload.data, payload.length, &dest, &len)) return false;
        return len == dest_.size() && std::memcmp(dest, dest_.data(), len) == 0;
    }

    std::string dest_;
};

}  // namespace

ReturnCode_t DestFilterFactory::create_content_filter(const char* filter_class_name,
                                                      const char* type_name,
                                                      const eprosima::fastdds::dds::TopicDataType*,
                                                      const char* filter_expression,
                                                      const ParameterSeq& filter_parameters,
                                                      IContentFilter*& filter_instance) {
    // The null tests come first because strcmp must not be given a null pointer.
    if (filter_class_name == nullptr || std::strcmp(filter_class_name, kDestFilterClass) != 0 ||
        type_name == nullptr || std::strcmp(type_name, kTypeName) != 0) {
        return ReturnCode_t::RETCODE_BAD_PARAMETER;
    }
    std::vector<std::string> params;
    for (eprosima::fastdds::dds::LoanableCollection::size_type i = 0;
         i < filter_parameters.length(); ++i) {
        params.emplace_back(filter_parameters[i] ? filter_parameters[i] : "");
    }
    // A null expression means "same expression, new parameters"; the
    // expression is not kept, and the library never changes parameters.
    if (filter_expression == nullptr) return ReturnCode_t::RETCODE_UNSUPPORTED;
    // Parsed into a local, so a bad expression leaves an existing instance with its old dest.
    DestFilter parsed;
    std::string error;
    if (!parse_dest_filter(filter_expression, params, parsed, error)) {
        return ReturnCode_t::RETCODE_BAD_PARAMETER;
    }
    // Null on first creation. Otherwise the caller passes the instance to update, which keeps its
    // address and only takes the new dest.
    auto* existing = static_cast<DestFilterInstance*>(filter_instance);
    if (existing != nullptr) {
        existing->dest_ = parsed.dest;
    } else {
        filter_instance = new DestFilterInstance(parsed.dest);
    }
    return ReturnCode_t::RETCODE_OK;
}

ReturnCode_t DestFilterFactory::delete_content_filter(const char* filter_class_name,
                                                      IContentFilter* filter_instance) {
    if (filter_class_name == nullptr || std::strcmp(filter_class_name, kDestFilterClass) != 0 ||
        filter_instance == nullptr) {
        return ReturnCode_t::RETCODE_BAD_PARAMETER;
    }
    // The cast is valid because create_content_filter makes no other type of instance under this
    // class name.
    delete static_cast<DestFilterInstance*>(filter_instance);
    return ReturnCode_t::RETCODE_OK;
}

}  // namespace trelvo
