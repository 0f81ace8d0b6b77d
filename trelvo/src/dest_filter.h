// A content filter over the serialized bytes of trelvo::Message: it reads the
// dest field and compares it with the value of the expression
// (filter_expression.h). Registered on every participant of the library, so
// a writer can filter for its remote readers before sending.
#pragma once

#include <fastdds/dds/topic/IContentFilterFactory.hpp>

namespace trelvo {

constexpr const char* kDestFilterClass = "TRELVO_DEST";

class DestFilterFactory : public eprosima::fastdds::dds::IContentFilterFactory {
public:
    ReturnCode_t create_content_filter(
        const char* filter_class_name, const char* type_name,
        const eprosima::fastdds::dds::TopicDataType* data_type, const char* filter_expression,
        const ParameterSeq& filter_parameters,
        eprosima::fastdds::dds::IContentFilter*& filter_instance) override;

    ReturnCode_t delete_content_filter(
        const char* filter_class_name,
        eprosima::fastdds::dds::IContentFilter* filter_instance) override;
};

}  // namespace trelvo
