// Peers and announcements: the other participants as discovery tells of
// them (with their announcements), those with this handle's name (the
// namesake callback), and the pairs this handle announces.
#include "handle.h"

#include "announcement.h"

#include <algorithm>

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace trelvo {

// Discovery may report the same participant more than once; the GUID set lets only the first
// report through to the callback. After namesake_gone has erased a GUID, its return counts as new
// and is reported again.
void Handle::namesake_found(const eprosima::fastrtps::rtps::GUID_t& guid) {
    std::shared_ptr<NamesakeCallback> cb;
    {
        std::lock_guard<std::mutex> lock(namesake_mutex);
        if (!namesakes.insert(guid).second) return;
        // Copied under the lock and called after it is released: the callback may then call
        // on_namesake, which takes this mutex, without deadlock, and the shared pointer keeps the
        // function alive if it is replaced meanwhile.
        cb = namesake_cb;
    }
    call_namesake(cb);
}

void Handle::namesake_gone(const eprosima::fastrtps::rtps::GUID_t& guid) {
    std::lock_guard<std::mutex> lock(namesake_mutex);
    namesakes.erase(guid);
}

void Handle::peer_seen(const eprosima::fastrtps::rtps::GUID_t& guid, const std::string& peer_name,
                       const std::vector<uint8_t>& user_data) {
    PeerInfo info{peer_name, decode_announcement(user_data.data(), user_data.size())};
    std::lock_guard<std::mutex> lock(peers_mutex);
    // Overwrites an existing entry, so a repeated report with changed user data replaces the
    // peer's old announcement.
    peers[guid] = std::move(info);
}

void Handle::peer_gone(const eprosima::fastrtps::rtps::GUID_t& guid) {
    std::lock_guard<std::mutex> lock(peers_mutex);
    peers.erase(guid);
    // Endpoints carry their participant's GUID prefix, so matching on it drops all those the
    // departed peer left. erase() returns the next iterator, which keeps the loop valid.
    for (auto it = endpoints.begin(); it != endpoints.end();) {
        it = it->first.guidPrefix == guid.guidPrefix ? endpoints.erase(it) : std::next(it);
    }
}

// False tells the caller to stop and not touch the handle again; true covers a missing callback
// and one that threw, since exceptions end here in the log.
bool Handle::call_namesake(const std::shared_ptr<NamesakeCallback>& cb) {
    CallbackScope scope(callback_gate, "namesake");
    if (!scope.open()) return false;
    if (!cb || !*cb) return true;
    try {
        (*cb)(name);
    } catch (const std::exception& e) {
        log(std::string("namesake callback threw: ") + e.what());
    } catch (...) {
        log("namesake callback threw a non-standard exception");
    }
    return scope.open();
}

void Bus::on_namesake(NamesakeCallback cb) {
    Handle& d = *handle_;
    auto shared = cb ? std::make_shared<NamesakeCallback>(std::move(cb)) : nullptr;
    std::size_t known = 0;
    {
        std::lock_guard<std::mutex> lock(d.namesake_mutex);
        d.namesake_cb = shared;
        // Counted under the lock that installs the callback: with two namesakes known, the loop
        // below makes two calls, and a third found later is reported by namesake_found, so none is
        // missed or reported twice.
        known = d.namesakes.size();
    }
    for (std::size_t i = 0; i < known; ++i) {
        if (!d.call_namesake(shared)) return;  // deleted from inside the callback
    }
}

Result Bus::set_announcement(const std::map<std::string, std::string>& pairs) {
    Handle& d = *handle_;
    const std::string refused = announcement_problem(pairs);
    if (!refused.empty()) return Result::refused("set_announcement refused: " + refused);
    // Fast DDS sends the participant's discovery data again when its
    // USER_DATA changes (set_qos), and peers report it as a changed QoS.
    DomainParticipantQos qos;
    // set_qos takes a whole QoS, so the change starts from the current one to leave the other
    // settings as they are.
    ReturnCode_t rc = d.participant->get_qos(qos);
    if (rc != ReturnCode_t::RETCODE_OK) {
        return Result::failed("get_qos failed on participant '" + d.name + "', " + rc_text(rc));
    }
    // Replaces the user data as a whole: pairs announced earlier and absent from this map are
    // gone.
    qos.user_data().data_vec(encode_announcement(pairs));
    rc = d.participant->set_qos(qos);
    if (rc != ReturnCode_t::RETCODE_OK) {
        return Result::failed("set_qos failed on participant '" + d.name + "' (announcement), " +
                              rc_text(rc));
    }
    return Result::ok();
}

std::vector<Bus::PeerInfo> Bus::peers() const {
    std::vector<PeerInfo> out;
    {
        std::lock_guard<std::mutex> lock(handle_->peers_mutex);
        out.reserve(handle_->peers.size());
        for (const auto& p : handle_->peers) out.push_back(p.second);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const PeerInfo& a, const PeerInfo& b) { return a.name < b.name; });
    return out;
}

// An unknown sender and a peer that announced nothing both give an empty map.
std::map<std::string, std::string> Bus::announcement_of(const std::string& sender) const {
    std::lock_guard<std::mutex> lock(handle_->peers_mutex);
    for (const auto& p : handle_->peers) {
        if (sender_id(p.first.guidPrefix) == sender) return p.second.announcement;
    }
    return {};
}

}  // namespace trelvo
