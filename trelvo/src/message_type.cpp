#include "message_type.h"

#include "message_codec.h"

#include <fastrtps/utils/md5.h>

namespace trelvo {

using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

void key_hash(const std::string& dest, uint8_t out[16]) {
    const uint32_t len = uint32_t(dest.size() + 1);
    const uint8_t be_len[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                               uint8_t(len)};
    const uint8_t nul = 0;
    MD5 md5;
    md5.init();
    md5.update(be_len, 4);
    md5.update(reinterpret_cast<const unsigned char*>(dest.data()), MD5::size_type(dest.size()));
    md5.update(&nul, 1);
    md5.finalize();
    for (int i = 0; i < 16; ++i) out[i] = md5.digest[i];
}

MessageType::MessageType() {
    setName(kTypeName);
    // Room for the largest payload and some strings; the payload pools are
    // sized per sample (DYNAMIC_RESERVE), so this is only an upper guide.
    m_typeSize = uint32_t(4 + 4 + kMaxPayload + 6 * (4 + 256) + 8);
    m_isGetKeyDefined = true;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
}

bool MessageType::serialize(void* data, SerializedPayload_t* payload) {
    const Message& msg = *static_cast<const Message*>(data);
    std::size_t n = encode_message(msg, payload->data, payload->max_size);
    if (n == 0) return false;  // payload above the bound, or no room
    payload->length = uint32_t(n);
    payload->encapsulation = CDR_LE;
    return true;
}

bool MessageType::deserialize(SerializedPayload_t* payload, void* data) {
    return decode_message(payload->data, payload->length, *static_cast<Message*>(data));
}

std::function<uint32_t()> MessageType::getSerializedSizeProvider(void* data) {
    // A message that cannot be encoded still gets a minimal buffer, so that
    // serialize() is reached and refuses it.
    return [data]() -> uint32_t {
        std::size_t n = encoded_size(*static_cast<const Message*>(data));
        return n == 0 ? 4u : uint32_t(n);
    };
}

void* MessageType::createData() { return new Message(); }

void MessageType::deleteData(void* data) { delete static_cast<Message*>(data); }

bool MessageType::getKey(void* data, InstanceHandle_t* handle, bool /*force_md5*/) {
    if (data == nullptr || handle == nullptr) return false;
    uint8_t hash[16];
    key_hash(static_cast<const Message*>(data)->dest, hash);
    for (int i = 0; i < 16; ++i) handle->value[i] = hash[i];
    return true;
}

}  // namespace trelvo
