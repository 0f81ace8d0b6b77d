// The DDS type behind every bus topic: trelvo::Message (idl/Trelvo.idl),
// encoded by message_codec.cpp. It sends no TypeObject, so that peers of other
// vendors (which do not understand Fast DDS's) match on the type name alone.
#pragma once

#include <fastdds/dds/topic/TopicDataType.hpp>

#include <string>

namespace trelvo {

constexpr const char* kTypeName = "trelvo::Message";

// The 16-byte DDS key hash of a message with this dest: MD5 of the key's
// big-endian CDR (an unbounded string key is always hashed).
void key_hash(const std::string& dest, uint8_t out[16]);

class MessageType : public eprosima::fastdds::dds::TopicDataType {
public:
    MessageType();

    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle,
                bool force_md5 = false) override;
};

}  // namespace trelvo
