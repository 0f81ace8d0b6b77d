// The baseline of the bus legs and of the footprint: Fast DDS used directly,
// with trelvo's message type (trelvo/src/message_type.h) and the same QoS per
// topic as trelvo sets, without trelvo and without the service.
//
//   bus_bench_raw legs PREFIX N THINK_US
//       telemetry: a sample written on "Telemetry" -> taken by a subscriber in
//       a forked process; command: the same on "Command", after a random
//       think time. Writers send synchronously, as trelvo's do. A third leg,
//       command_forwarded, is the service's command leg like for like: a
//       frame written on a stand-in CAN socket (a SOCK_SEQPACKET socketpair,
//       as bus_bench_mebrik feeds the service) -> a forwarder thread blocked
//       reading it writes the frame's data on "Command" -> the subscriber.
//       A fourth, telemetry_idle, is the telemetry leg with the subscriber's
//       receive thread idle for a random think time first, as the service's
//       is when a snapshot comes (the plain telemetry leg follows the
//       command leg, whose sample that same thread received 300 us before).
//       A fifth, telemetry_forwarded, is the service's telemetry leg like for
//       like: the subscriber's listener writes the sample's data as a frame
//       on a stand-in CAN socket, and a thread blocked reading it (the CAN
//       node) takes the arrival time, as the service's leg ends at the reply
//       frame read on its socket. Timed as bus_bench_mebrik times it: the
//       node starts waiting when the writer is told to write, and the writer
//       writes 300 us later; the subscriber's receive thread has been idle
//       for a think time.
//   bus_bench_raw idle SECONDS
//       One participant with the service's two writers and one reader, idle.
#include <fcntl.h>
#include <linux/can.h>
#include <sys/socket.h>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <memory>
#include <string>
#include <thread>

#include "bus_common.h"
#include "message_codec.h"
#include "message_type.h"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;
using namespace buslegs;

namespace {

bool is_telemetry(const std::string& t) { return t == "Telemetry"; }

constexpr int64_t kTelemetryIdleNs = 300000;

// trelvo's QoS per topic (trelvo/src/Trelvo.cpp).
template <class Qos>
void topic_qos(const std::string& topic, Qos& qos) {
    qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    qos.reliability().max_blocking_time = Duration_t{1, 0};
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    if (is_telemetry(topic)) {
        qos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
        qos.history().kind = KEEP_LAST_HISTORY_QOS;
        qos.history().depth = 1;
        qos.resource_limits().max_samples = 1000;
        qos.resource_limits().max_instances = 1000;
        qos.resource_limits().max_samples_per_instance = 1;
    } else {
        qos.durability().kind = VOLATILE_DURABILITY_QOS;
        qos.history().kind = KEEP_ALL_HISTORY_QOS;
        qos.resource_limits().max_samples = 1000 * 1000;
        qos.resource_limits().max_instances = 1000;
        qos.resource_limits().max_samples_per_instance = 1000;
    }
    if (qos.resource_limits().allocated_samples > qos.resource_limits().max_samples)
        qos.resource_limits().allocated_samples = qos.resource_limits().max_samples;
}

struct Node {
    DomainParticipant* participant = nullptr;
    Publisher* pub = nullptr;
    Subscriber* sub = nullptr;
    TypeSupport type{new trelvo::MessageType()};

    explicit Node(const char* name, int domain = 0) {
        auto* factory = DomainParticipantFactory::get_instance();
        DomainParticipantQos qos;
        // The profiles (FASTRTPS_DEFAULT_PROFILES_FILE) before the default QoS
        // is copied, as trelvo does, so that both sides run one configuration.
        factory->load_profiles();
        factory->get_default_participant_qos(qos);
        qos.name(name);
        auto& disc = qos.wire_protocol().builtin.discovery_config;
        disc.leaseDuration = Duration_t(3.0);
        disc.leaseDuration_announcementperiod = Duration_t(1.0);
        participant = factory->create_participant(DomainId_t(domain), qos);
        if (participant == nullptr) {
            fprintf(stderr, "bus_bench_raw: create_participant failed\n");
            exit(1);
        }
        type.register_type(participant);
        pub = participant->create_publisher(PUBLISHER_QOS_DEFAULT);
        sub = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    }

    Topic* topic(const std::string& name) {
        TopicDescription* d = participant->lookup_topicdescription(name);
        if (d != nullptr) return static_cast<Topic*>(d);
        TopicQos qos = participant->get_default_topic_qos();
        qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        if (is_telemetry(name)) {
            qos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
            qos.history().kind = KEEP_LAST_HISTORY_QOS;
            qos.history().depth = 1;
        } else {
            qos.durability().kind = VOLATILE_DURABILITY_QOS;
            qos.history().kind = KEEP_ALL_HISTORY_QOS;
        }
        return participant->create_topic(name, trelvo::kTypeName, qos);
    }

    DataWriter* writer(const std::string& name) {
        DataWriterQos qos = pub->get_default_datawriter_qos();
        topic_qos(name, qos);
        qos.publish_mode().kind = SYNCHRONOUS_PUBLISH_MODE;
        return pub->create_datawriter(topic(name), qos);
    }

    DataReader* reader(const std::string& name, DataReaderListener* l) {
        DataReaderQos qos = sub->get_default_datareader_qos();
        topic_qos(name, qos);
        return sub->create_datareader(topic(name), qos, l);
    }
};

int to_peer[2], from_peer[2];
// The peer's stand-in CAN socket: the listener writes on [0], the node reads [1].
int peer_can[2];
// Arms the node: from a byte on this pipe it waits for the next frame.
int arm[2];
// The kind of the telemetry_forwarded leg's samples (as long as "telemetry").
const char* const kForwardKind = "forwarded";

// Takes every sample and reports its arrival time on the pipe, or forwards
// it as a frame to the node reading the peer's socket.
struct Arrival : DataReaderListener {
    void on_data_available(DataReader* r) override {
        trelvo::Message m;
        SampleInfo info;
        while (r->take_next_sample(&m, &info) == ReturnCode_t::RETCODE_OK) {
            if (!info.valid_data) continue;
            if (m.kind != kForwardKind) {
                write_i64(from_peer[1], now_ns());
                continue;
            }
            can_frame frame;
            memset(&frame, 0, sizeof frame);
            frame.len = uint8_t(m.payload.size() < 7 ? m.payload.size() + 1 : 8);
            frame.data[0] = 0x02;
            memcpy(frame.data + 1, m.payload.data(), frame.len - 1);
            ssize_t ignored = write(peer_can[0], &frame, sizeof frame);
            (void)ignored;
        }
    }
};

void peer() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, peer_can) != 0) _exit(1);
    // The CAN node: blocked in read() on the socket, as the bench's client
    // of the service is.
    std::thread node_thread([] {
        can_frame frame;
        char c;
        while (read(arm[0], &c, 1) == 1 &&
               read(peer_can[1], &frame, sizeof frame) == ssize_t(sizeof frame))
            write_i64(from_peer[1], now_ns());
    });
    node_thread.detach();  // ends with the process (_exit)
    Node node("Bench_Raw_Peer");
    Arrival arrival;
    DataReader* t = node.reader("Telemetry", &arrival);
    DataReader* c = node.reader("Command", &arrival);
    (void)t;
    (void)c;
    char ch;
    while (read(to_peer[0], &ch, 1) == 1 && ch != 'q') {
    }
}

bool matched(DataWriter* w) {
    for (int i = 0; i < 1000; i++) {
        PublicationMatchedStatus s;
        w->get_publication_matched_status(s);
        if (s.current_count > 0) return true;
        sleep_ns(10000000);
    }
    return false;
}

int legs(const char* prefix, int n, int think) {
    if (pipe(to_peer) || pipe(from_peer) || pipe(arm)) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        peer();
        _exit(0);
    }
    Node node("Bench_Raw");
    DataWriter* cmd_w = node.writer("Command");
    DataWriter* tlm_w = node.writer("Telemetry");
    if (!matched(cmd_w) || !matched(tlm_w)) {
        fprintf(stderr, "bus_bench_raw: the peer never matched\n");
        return 1;
    }
    // The forwarder: blocked in read() on the socket, as a CAN reader is.
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) != 0) return 1;
    std::thread forwarder([&] {
        trelvo::Message f;
        f.source = "Bench_Raw";
        f.topic = "Command";
        f.dest = "Tovrel_Service";
        f.kind = "command";
        can_frame frame;
        while (read(sp[1], &frame, sizeof frame) == ssize_t(sizeof frame)) {
            f.payload.assign(frame.data, frame.data + frame.len);
            cmd_w->write(&f);
        }
    });
    trelvo::Message m;
    m.source = "Bench_Raw";
    std::vector<int64_t> tlm, cmd, fwd, idle, tfwd;
    int lost_tlm = 0, lost_cmd = 0, lost_fwd = 0, lost_idle = 0, lost_tfwd = 0;
    uint32_t rnd = 777;
    for (int i = 0; i < n + 5; i++) {
        if (think > 0) sleep_ns(int64_t(bench_rand(&rnd) % uint32_t(think)) * 1000);
        drain(from_peer[0]);
        can_frame frame;
        memset(&frame, 0, sizeof frame);
        frame.len = 8;
        for (int k = 0; k < 8; k++) frame.data[k] = uint8_t(k + i);
        int64_t f0 = now_ns();
        if (write(sp[0], &frame, sizeof frame) != ssize_t(sizeof frame)) return 1;
        int64_t f1;
        if (!read_i64(from_peer[0], &f1, 2000)) lost_fwd++;
        else if (i >= 5) fwd.push_back(f1 - f0);
        // The telemetry leg after an idle time.
        if (think > 0) sleep_ns(int64_t(bench_rand(&rnd) % uint32_t(think)) * 1000);
        drain(from_peer[0]);
        m.topic = "Telemetry";
        m.dest = "Mebrik_Service";
        m.kind = "telemetry";
        m.payload.assign(7, uint8_t(i));
        int64_t s0 = now_ns();
        tlm_w->write(&m);
        int64_t s1;
        if (!read_i64(from_peer[0], &s1, 2000)) lost_idle++;
        else if (i >= 5) idle.push_back(s1 - s0);
        // The same, forwarded as a frame to a reader of a socket.
        if (think > 0) sleep_ns(int64_t(bench_rand(&rnd) % uint32_t(think)) * 1000);
        drain(from_peer[0]);
        if (write(arm[1], "a", 1) != 1) return 1;
        sleep_ns(kTelemetryIdleNs);
        m.kind = kForwardKind;
        int64_t r0 = now_ns();
        tlm_w->write(&m);
        int64_t r1;
        if (!read_i64(from_peer[0], &r1, 2000)) lost_tfwd++;
        else if (i >= 5) tfwd.push_back(r1 - r0);
        for (int leg = 0; leg < 2; leg++) {
            bool command = leg == 1;
            if (command && think > 0) sleep_ns(int64_t(bench_rand(&rnd) % uint32_t(think)) * 1000);
            // The service's telemetry leg begins once its pending mark is
            // seen, which the bench polls every 200 us: the subscriber has
            // then been idle that long. The same idle time here.
            if (!command) sleep_ns(kTelemetryIdleNs);
            drain(from_peer[0]);
            m.topic = command ? "Command" : "Telemetry";
            m.dest = command ? "Tovrel_Service" : "Mebrik_Service";
            m.kind = command ? "command" : "telemetry";
            m.payload.assign(command ? 8 : 7, uint8_t(i));
            int64_t t0 = now_ns();
            (command ? cmd_w : tlm_w)->write(&m);
            int64_t t1;
            if (!read_i64(from_peer[0], &t1, 2000)) (command ? lost_cmd : lost_tlm)++;
            else if (i >= 5) (command ? cmd : tlm).push_back(t1 - t0);
        }
    }
    if (write(to_peer[1], "q", 1) != 1) return 1;
    shutdown(sp[0], SHUT_RDWR);
    forwarder.join();
    close(sp[0]);
    close(sp[1]);
    emit_latency((std::string(prefix) + ".telemetry").c_str(), tlm.data(), tlm.size());
    emit_latency((std::string(prefix) + ".command").c_str(), cmd.data(), cmd.size());
    emit_latency((std::string(prefix) + ".command_forwarded").c_str(), fwd.data(), fwd.size());
    emitf(lost_tlm, "%s.telemetry.lost", prefix);
    emitf(lost_cmd, "%s.command.lost", prefix);
    emit_latency((std::string(prefix) + ".telemetry_idle").c_str(), idle.data(), idle.size());
    emitf(lost_fwd, "%s.command_forwarded.lost", prefix);
    emitf(lost_idle, "%s.telemetry_idle.lost", prefix);
    emit_latency((std::string(prefix) + ".telemetry_forwarded").c_str(), tfwd.data(), tfwd.size());
    emitf(lost_tfwd, "%s.telemetry_forwarded.lost", prefix);
    node.participant->delete_contained_entities();
    DomainParticipantFactory::get_instance()->delete_participant(node.participant);
    int status;
    waitpid(pid, &status, 0);
    return 0;
}

struct Quiet : DataReaderListener {};

int idle(double seconds, int domain) {
    Node node("Bench_Idle", domain);
    node.writer("Command");
    node.writer("Telemetry");
    Quiet quiet;
    node.reader("Telemetry", &quiet);
    printf("ready\n");
    fflush(stdout);
    sleep_ns(int64_t(seconds * 1e9));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "legs" && argc == 5) return legs(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (mode == "idle" && (argc == 3 || argc == 4))
        return idle(atof(argv[2]), argc == 4 ? atoi(argv[3]) : 0);
    fprintf(stderr, "usage: bus_bench_raw legs PREFIX N THINK_US | idle SECONDS [DOMAIN]\n");
    return 2;
}
