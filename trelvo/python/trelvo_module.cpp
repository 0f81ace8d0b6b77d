// The Python module `trelvo`: a bus handle (trelvo.Bus) over libtrelvo's
// Trelvo class, its messages (trelvo.Message), the outcome of a publish
// (trelvo.PublishResult) and a subscription read as a queue
// (trelvo.Subscription).
//
// Threads and the GIL: every call into the library runs with the GIL
// released; a library thread takes the GIL only to run a Python callback
// (a subscription's or the log's) or to drop a reference to one. So the
// handle is never destroyed with the GIL held: a delivery thread waiting for
// the GIL would otherwise never let the destructor join it.
//
// Processes. A handle belongs to the process that opened it: a child forked
// from it inherits the participant's memory but none of its threads, so the
// child gets an error from every call and never tears the participant down
// (see "Which process a bus belongs to" below).
#include <trelvo/bus.h>
#include <trelvo/escape.h>
#include <trelvo/lease.h>

#include "trelvo_docs.h"  // generated from trelvo.pyi (make_docs.py)

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

using trelvo::Message;

// Whether the interpreter is shutting down: Py_IsFinalizing where it has it
// (3.13 made it public), else its private forerunner.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

struct PublishResult {
    std::string status;  // "delivered", "kept", "no_subscriber" or "failed"
    std::string error;   // for "failed": what went wrong; else empty
};

// A reference to a Python object that may be dropped on any thread: its
// release takes the GIL (unless the interpreter is going away, when the
// reference is left behind rather than touching a dying interpreter).
struct PyRef {
    py::object object;
    explicit PyRef(py::object o) : object(std::move(o)) {}
    ~PyRef() {
        if (!object) return;
        if (interpreter_finalizing()) {
            object.release();
            return;
        }
        py::gil_scoped_acquire gil;
        object = py::object();
    }
};

// Where the bus's log lines go: a Python callable, or standard error.
struct LogSink {
    // Shared, so that copies of the sink, such as the one in the library's log callback, count
    // references in C++ and need no GIL. The Python reference count changes when the last copy
    // goes, in ~PyRef.
    std::shared_ptr<PyRef> callable;  // null: standard error

    void operator()(const std::string& line) const {
        if (!callable || interpreter_finalizing()) {
            std::fprintf(stderr, "%s\n", line.c_str());
            return;
        }
        py::gil_scoped_acquire gil;
        try {
            callable->object(line);
        } catch (py::error_already_set& e) {
            std::fprintf(stderr, "%s\n[trelvo] the log callback raised %s\n", line.c_str(),
                         e.what());
        }
    }
};

// The bus whose callback this thread is running, if any: close() from there
// would wait for the callback's own thread to end.
thread_local const void* running_callback_of = nullptr;

// A topic's behaviour by its preset's name in Python (the qos keyword).
trelvo::TopicOptions topic_options(const std::string& qos) {
    if (qos == "reliable") return trelvo::TopicOptions::preset(trelvo::Preset::Reliable);
    if (qos == "latest") return trelvo::TopicOptions::preset(trelvo::Preset::Latest);
    if (qos == "shallow") return trelvo::TopicOptions::preset(trelvo::Preset::Shallow);
    throw py::value_error("qos must be 'reliable', 'latest' or 'shallow', got '" + qos + "'");
}

// ---- Which process a bus belongs to ----------------------------------------
// After fork() the child has a copy of the parent's memory, the participants
// and their shared-memory segments included, but only the forking thread:
// Fast DDS's threads stay in the parent. Whatever the child did with that
// copy would break the parent's bus (a write into the shared segments
// corrupts them, a teardown announces the parent's participant as gone) or
// the child itself (joining threads it does not have). So a bus and its
// subscriptions refuse every call in any process but their owner's, and the
// child's exit paths (a close, the destructor, the module's atexit hook, and
// the static destructors of Fast DDS at exit()) leave the parent's
// participants alone: their memory is leaked in the child, on purpose.

// Set once this process has made a participant: from then on Fast DDS's
// static state refers to threads that a forked child does not have.
bool bus_opened_here = false;  // guarded by the GIL

// Raises the error of a bus (or a subscription: what) used outside the
// process that opened it.
void refuse_outside(pid_t owner, const char* what) {
    if (getpid() == owner) return;
    throw std::runtime_error("this " + std::string(what) + " belongs to process " +
                             std::to_string(owner) + "; a forked child must open its own" +
                             (what == std::string("bus") ? "" : " bus"));
}

// The end of a process that must not run Fast DDS's static teardown (a
// forked child, or a process that leaves while a teardown still waits for a
// callback): exit() runs the handlers registered after this one, standard
// I/O is flushed, and the process ends with exit()'s status without the
// static destructors registered before (Fast DDS's factory would delete the
// parent's participants and join threads this process does not have).
void end_without_static_teardown(int status, void*) {
    std::fflush(nullptr);
    _exit(status);
}
void skip_static_teardown_at_exit() {
    static pid_t armed_in = 0;
    if (armed_in == getpid()) return;
    if (on_exit(end_without_static_teardown, nullptr) == 0) armed_in = getpid();
}

// The queue of a subscription without callback. The delivery thread waits
// while it is full, so a reader that does not keep up makes the library's own
// delivery queue drop the oldest messages (and say so in the log).
struct MessageQueue {
    static constexpr std::size_t kCapacity = 1000;
    std::mutex mutex;
    // Both sides wait on this one condition: put() for room and get() for a message. Hence
    // notify_all() everywhere, since notify_one() could wake a waiter that the change does not
    // help.
    std::condition_variable changed;
    std::deque<Message> messages;
    // Goes from false to true once and is not set back.
    bool closed = false;

    void put(Message m) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return closed || messages.size() < kCapacity; });
        // A put() that was waiting for room when close() came wakes up here and discards its
        // message, as does a put() that comes later.
        if (closed) return;
        messages.push_back(std::move(m));
        changed.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        // Messages already queued stay: get() still hands them out before it starts to return
        // None.
        closed = true;
        changed.notify_all();
    }
};

class Subscription {
public:
    Subscription(std::string topic, std::shared_ptr<MessageQueue> queue)
        : topic_(std::move(topic)), queue_(std::move(queue)), owner_(getpid()) {}

    // Waits in slices so that Ctrl-C (a pending signal) interrupts a get().
    py::object get(py::object timeout) {
        refuse_outside(owner_, "subscription");  // its queue is fed in its owner's process only
        using clock = std::chrono::steady_clock;
        const bool forever = timeout.is_none();
        if (!forever && timeout.cast<double>() < 0)
            throw py::value_error("'timeout' must be a non-negative number");
        const auto end = clock::now() +
                         std::chrono::duration_cast<clock::duration>(
                             std::chrono::duration<double>(forever ? 0.0 : timeout.cast<double>()));
        for (;;) {
            Message m;
            bool got = false, closed = false;
            {
                py::gil_scoped_release nogil;
                std::unique_lock<std::mutex> lock(queue_->mutex);
                auto slice = clock::now() + std::chrono::milliseconds(100);
                if (!forever && end < slice) slice = end;
                queue_->changed.wait_until(
                    lock, slice, [&] { return queue_->closed || !queue_->messages.empty(); });
                if (!queue_->messages.empty()) {
                    m = std::move(queue_->messages.front());
                    queue_->messages.pop_front();
                    queue_->changed.notify_all();
                    got = true;
                }
                closed = queue_->closed;
            }
            if (got) return py::cast(std::move(m));
            if (closed || (!forever && clock::now() >= end)) return py::none();
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

    const std::string& topic() const { return topic_; }

private:
    std::string topic_;
    std::shared_ptr<MessageQueue> queue_;
    pid_t owner_;  // the process that subscribed
};

// ---- Closing within a time ---------------------------------------------------
// A handle is torn down on a thread of its own, so that close() can stop
// waiting for a callback that does not return: the teardown goes on there,
// and the callback's delivery thread ends when the callback returns.

// How long close() waits by default for the teardown (also the destructor,
// and the atexit hook for all teardowns together): the 0.5 s the library
// gives queued messages, and callbacks time to return.
constexpr double kCloseTimeout = 5.0;

// The teardowns still running, of every bus.
std::mutex teardowns_mutex;
std::condition_variable teardown_ended;
int teardowns_running = 0;  // guarded by teardowns_mutex

// Tears bus down on a new thread and waits for the end up to timeout
// seconds (negative: as long as it takes), without the GIL. True when the
// teardown ended in time; false when it goes on after the return.
bool tear_down(std::shared_ptr<trelvo::Bus> bus, double timeout) {
    struct Job {
        std::shared_ptr<trelvo::Bus> bus;
        bool ended = false;  // guarded by teardowns_mutex
    };
    auto job = std::make_shared<Job>();
    job->bus = std::move(bus);
    {
        std::lock_guard<std::mutex> lock(teardowns_mutex);
        ++teardowns_running;
    }
    const auto run = [job] {
        job->bus.reset();
        std::lock_guard<std::mutex> lock(teardowns_mutex);
        job->ended = true;
        --teardowns_running;
        teardown_ended.notify_all();
    };
    try {
        std::thread thread(run);
        pthread_setname_np(thread.native_handle(), "trelvo-close");
        thread.detach();
    } catch (const std::system_error&) {
        run();  // no thread: torn down here, as long as it takes
    }
    std::unique_lock<std::mutex> lock(teardowns_mutex);
    const auto done = [&] { return job->ended; };
    if (timeout < 0) {
        teardown_ended.wait(lock, done);
        return true;
    }
    return teardown_ended.wait_for(lock, std::chrono::duration<double>(timeout), done);
}

// Waits up to timeout seconds for every teardown still running; true when
// none is left.
bool teardowns_ended(double timeout) {
    std::unique_lock<std::mutex> lock(teardowns_mutex);
    return teardown_ended.wait_for(lock, std::chrono::duration<double>(timeout),
                                   [] { return teardowns_running == 0; });
}

// Counts a subscription's callback while it runs (close() tells how many
// are still running when it stops waiting).
struct CallbackRunning {
    std::atomic<int>& count;
    explicit CallbackRunning(std::atomic<int>& c) : count(c) { ++count; }
    ~CallbackRunning() { --count; }
    CallbackRunning(const CallbackRunning&) = delete;
    CallbackRunning& operator=(const CallbackRunning&) = delete;
};

class Bus;
std::mutex open_buses_mutex;
// Plain pointers that own nothing: the constructor adds a bus, and close() or the destructor takes
// it out before the object is gone. close() locks this mutex and the bus's own one after the
// other, not nested, so the two have no locking order to respect.
std::set<Bus*> open_buses;  // closed by the module's atexit hook

class Bus {
public:
    Bus(std::string name, py::object domain, py::object log)
        : name_(std::move(name)), owner_(getpid()) {
        if (!log.is_none()) sink_.callable = std::make_shared<PyRef>(std::move(log));
        const LogSink sink = sink_;
        trelvo::Bus::Config config;
        config.domain = domain.is_none() ? 0u : domain_argument(domain);
        config.from =
            domain.is_none() ? trelvo::DomainFrom::Environment : trelvo::DomainFrom::Argument;
        config.lease_ms = trelvo::LEASE_MS;
        config.name = name_;
        config.log = [sink](const std::string& line) { sink(line); };
        {
            py::gil_scoped_release nogil;
            bus_ = std::make_shared<trelvo::Bus>(config);
        }
        bus_opened_here = true;
        std::lock_guard<std::mutex> lock(open_buses_mutex);
        open_buses.insert(this);
    }
    // Dropped without close(): closes, within close()'s default time. (From
    // its own callback, where it cannot wait for the callback's thread, the
    // handle is left open; in a forked child, the parent's participant is
    // left alone.)
    ~Bus() {
        if (getpid() != owner_) {
            abandon();
            return;
        }
        if (running_callback_of == this) {
            std::lock_guard<std::mutex> lock(open_buses_mutex);
            open_buses.erase(this);
            new std::shared_ptr<trelvo::Bus>(std::move(bus_));
            return;
        }
        try {
            close(py::float_(kCloseTimeout));
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("trelvo.Bus.__del__");  // e.g. its warning made an error
        }
    }

    // timeout: seconds to wait for the teardown, None for as long as it
    // takes. Past it, returns with a RuntimeWarning; the teardown goes on.
    void close(py::object timeout) {
        if (getpid() != owner_) {
            abandon();  // a forked child closing its copy: nothing of the parent's is touched
            return;
        }
        if (running_callback_of == this) {
            throw std::runtime_error(
                "Bus.close() called from one of its own callbacks: refused "
                "(it would wait for the callback's own thread)");
        }
        const double seconds = close_timeout(timeout);
        std::shared_ptr<trelvo::Bus> bus = take_for_teardown();
        if (!bus) return;
        bool ended = false;
        {
            py::gil_scoped_release nogil;
            ended = tear_down(std::move(bus), seconds);
        }
        if (!ended) warn_teardown_goes_on(seconds);
    }

    // Closes the bus for its callers (its subscriptions end) and hands over
    // the handle to tear down; null when it was closed already.
    std::shared_ptr<trelvo::Bus> take_for_teardown() {
        std::shared_ptr<trelvo::Bus> bus;
        std::vector<std::shared_ptr<MessageQueue>> queues;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bus.swap(bus_);
            queues.swap(queues_);
        }
        {
            std::lock_guard<std::mutex> lock(open_buses_mutex);
            open_buses.erase(this);
        }
        if (bus) {
            py::gil_scoped_release nogil;
            for (auto& q : queues) q->close();  // wakes a delivery thread waiting for room
        }
        return bus;
    }

    bool owned_here() const { return getpid() == owner_; }

    PublishResult publish(const std::string& topic, py::buffer payload, const std::string& dest,
                          py::object kind, py::object source, const std::string& correlation_id,
                          const std::string& content_type, const std::string& qos) {
        const trelvo::TopicOptions options = topic_options(qos);
        const std::string kind_s = kind.is_none() ? std::string("data") : kind.cast<std::string>();
        const std::string source_s = source.is_none() ? name_ : source.cast<std::string>();
        py::buffer_info info = payload.request();
        if (info.ndim > 1 && !is_c_contiguous(info))
            throw py::value_error("payload must be a contiguous buffer");
        // Copied with the GIL held: another thread may change a bytearray.
        const uint8_t* data = static_cast<const uint8_t*>(info.ptr);
        const std::size_t len = std::size_t(info.size) * std::size_t(info.itemsize);
        const Message msg{topic,
                          source_s,
                          dest,
                          kind_s,
                          correlation_id,
                          content_type,
                          std::vector<uint8_t>(data, data + len)};
        auto bus = handle();
        trelvo::Result r;
        {
            py::gil_scoped_release nogil;
            r = ensure_writer(*bus, topic, options);
            if (r) r = bus->publish(msg);
        }
        switch (r.status) {
        case trelvo::Result::Status::Ok:
        case trelvo::Result::Status::Delivered:
            return PublishResult{"delivered", ""};
        case trelvo::Result::Status::NoSubscriber:
            return PublishResult{"no_subscriber", ""};
        case trelvo::Result::Status::Kept:
            return PublishResult{"kept", ""};
        case trelvo::Result::Status::Refused:
        case trelvo::Result::Status::Failed:
            break;
        }
        return PublishResult{"failed", r.reason};
    }

    py::object subscribe(const std::string& topic, py::object callback, py::object dest,
                         const std::string& qos) {
        const trelvo::TopicOptions options = topic_options(qos);
        const std::string filter =
            dest.is_none() ? "" : "dest = '" + quoted(dest.cast<std::string>()) + "'";
        auto bus = handle();
        std::shared_ptr<MessageQueue> queue;
        trelvo::MessageCallback deliver;
        if (callback.is_none()) {
            queue = std::make_shared<MessageQueue>();
            deliver = [queue](const Message& m) { queue->put(m); };
        } else {
            if (!PyCallable_Check(callback.ptr()))
                throw py::type_error("callback must be callable or None");
            auto cb = std::make_shared<PyRef>(std::move(callback));
            const void* self = this;
            auto running = callbacks_running_;
            // What the callback raises is thrown on to the library, which
            // reports it in one log line ("<topic>: data callback threw:
            // ValueError: ... (file:line)"); the message counts as delivered.
            deliver = [cb, self, running](const Message& m) {
                if (interpreter_finalizing()) return;
                const CallbackRunning counted(*running);
                std::string failure;
                {
                    py::gil_scoped_acquire gil;
                    running_callback_of = self;
                    try {
                        cb->object(py::cast(m));
                    } catch (py::error_already_set& e) {
                        failure = describe(e);
                    }
                    running_callback_of = nullptr;
                }
                if (!failure.empty()) throw std::runtime_error(failure);
            };
        }
        trelvo::Result r;
        {
            py::gil_scoped_release nogil;
            r = bus->subscribe(topic, deliver, trelvo::SubscribeOptions{filter, options});
        }
        if (!r) throw std::runtime_error("subscribe failed for topic '" + topic + "': " + r.reason);
        if (!queue) return py::none();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queues_.push_back(queue);
        }
        return py::cast(Subscription(topic, queue));
    }

    bool wait_for_subscribers(const std::string& topic, std::size_t count, double timeout,
                              const std::string& qos) {
        const uint32_t ms = timeout_ms(timeout);
        const trelvo::TopicOptions options = topic_options(qos);
        auto bus = handle();
        py::gil_scoped_release nogil;
        if (!ensure_writer(*bus, topic, options)) return false;
        return bus->wait_for_subscribers(topic, count, ms);
    }

    bool wait_for_publishers(const std::string& topic, std::size_t count, double timeout) {
        const uint32_t ms = timeout_ms(timeout);
        auto bus = handle();
        // Unlike wait_for_subscribers(), this creates nothing on the topic: it waits for
        // publishers to match subscriptions that already exist.
        py::gil_scoped_release nogil;
        return bus->wait_for_publishers(topic, count, ms);
    }

    bool flush(const std::string& topic, double timeout) {
        const uint32_t ms = timeout_ms(timeout);
        auto bus = handle();
        py::gil_scoped_release nogil;
        return bool(bus->flush(topic, ms));
    }

    uint32_t domain() { return handle()->domain_id(); }
    const std::string& name() const { return name_; }
    bool closed() {
        if (getpid() != owner_) return true;  // not open to a forked child
        std::lock_guard<std::mutex> lock(mutex_);
        return !bus_;
    }

private:
    static uint32_t domain_argument(const py::object& domain) {
        if (!py::isinstance<py::int_>(domain))
            throw py::type_error("domain must be an int or None");
        const long long d = domain.cast<long long>();
        if (d < 0 || d > 232)
            throw py::value_error("domain must be 0 to 232, got " + std::to_string(d));
        return uint32_t(d);
    }
    static uint32_t timeout_ms(double seconds) {
        if (seconds < 0) throw py::value_error("timeout must not be negative");
        return seconds > 4e6 ? UINT32_MAX : uint32_t(seconds * 1000.0);
    }
    static bool is_c_contiguous(const py::buffer_info& info) {
        py::ssize_t expected = info.itemsize;
        for (py::ssize_t i = info.ndim - 1; i >= 0; --i) {
            if (info.strides[std::size_t(i)] != expected) return false;
            expected *= info.shape[std::size_t(i)];
        }
        return true;
    }
    // "ValueError: boom (peer.py:12)": the exception and where it was raised.
    static std::string describe(py::error_already_set& e) {
        std::string text = py::str(e.type().attr("__name__")).cast<std::string>();
        const std::string what = py::str(e.value()).cast<std::string>();
        if (!what.empty()) text += ": " + what;
        py::object tb = e.trace();
        if (!tb.is_none()) {
            while (!tb.attr("tb_next").is_none()) tb = tb.attr("tb_next");
            text += " (" +
                    py::str(tb.attr("tb_frame").attr("f_code").attr("co_filename"))
                        .cast<std::string>() +
                    ":" + py::str(tb.attr("tb_lineno")).cast<std::string>() + ")";
        }
        return trelvo::escape(text);
    }
    // A name inside the filter's quotes: a quote doubled.
    static std::string quoted(const std::string& name) {
        std::string out;
        for (char c : name) {
            out += c;
            if (c == '\'') out += c;
        }
        return out;
    }

    std::shared_ptr<trelvo::Bus> handle() {
        refuse_outside(owner_, "bus");
        std::lock_guard<std::mutex> lock(mutex_);
        if (!bus_) throw std::runtime_error("the bus '" + name_ + "' is closed");
        return bus_;
    }

    // The topic's writer, created on first use with options (create_pub is
    // idempotent; the set only saves the library call).
    trelvo::Result ensure_writer(trelvo::Bus& bus, const std::string& topic,
                                 const trelvo::TopicOptions& options) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (writers_.count(topic) != 0) return trelvo::Result::ok();
        }
        trelvo::Result r = bus.create_pub(topic, options);
        if (!r) return r;
        std::lock_guard<std::mutex> lock(mutex_);
        writers_.insert(topic);
        return r;
    }

    // Seconds, or -1 for no bound (None, or beyond what a wait can count:
    // more than 46 days is as long as it takes).
    static double close_timeout(const py::object& timeout) {
        if (timeout.is_none()) return -1.0;
        const double seconds = timeout.cast<double>();
        if (!(seconds >= 0))
            throw py::value_error("'timeout' must be a non-negative number or None");
        return seconds > 4e6 ? -1.0 : seconds;
    }

    // close() returned before the teardown ended: says why, as a RuntimeWarning.
    void warn_teardown_goes_on(double seconds) {
        const int running = callbacks_running_->load();
        char waited[32];
        std::snprintf(waited, sizeof waited, "%g", seconds);
        const std::string what =
            running > 0 ? std::to_string(running) +
                              (running == 1 ? " callback is" : " callbacks are") + " still running"
                        : std::string("its teardown is still running");
        const std::string text = "trelvo.Bus '" + name_ + "': close() gave up waiting after " +
                                 waited + " s: " + what +
                                 "; the bus is torn down on a thread of its own once " +
                                 (running > 0 ? "the callbacks return" : "it ends");
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
    }

    // In a process that did not open the bus (a forked child): its copy of
    // the parent's participant is never torn down, nor freed. Takes no lock
    // (a thread of the parent may have held one at the fork).
    void abandon() {
        if (bus_) new std::shared_ptr<trelvo::Bus>(std::move(bus_));
    }

    std::string name_;
    pid_t owner_;  // the process that opened the bus
    LogSink sink_;
    // The subscriptions' Python callbacks running now.
    std::shared_ptr<std::atomic<int>> callbacks_running_ = std::make_shared<std::atomic<int>>(0);
    std::mutex mutex_;  // guards the members below; held only to copy or flip them
    std::shared_ptr<trelvo::Bus> bus_;
    std::set<std::string> writers_;
    std::vector<std::shared_ptr<MessageQueue>> queues_;
};

// Buses still open when the interpreter ends are closed while it can still
// run their callbacks, all at once, and every teardown (theirs and those
// that close() stopped waiting for) gets close()'s default time in all. One
// still running then (it waits for a callback) is left to the end of the
// process, which then skips Fast DDS's static teardown: that would tear the
// same participant down beside it.
void close_at_exit() {
    std::vector<Bus*> buses;
    {
        std::lock_guard<std::mutex> lock(open_buses_mutex);
        buses.assign(open_buses.begin(), open_buses.end());
    }
    for (Bus* b : buses) {
        if (!b->owned_here()) continue;  // a forked child's copy (see after_fork_in_child)
        std::shared_ptr<trelvo::Bus> bus = b->take_for_teardown();
        if (!bus) continue;
        py::gil_scoped_release nogil;
        (void)tear_down(std::move(bus), 0.0);
    }
    bool ended = false;
    {
        py::gil_scoped_release nogil;
        ended = teardowns_ended(kCloseTimeout);
    }
    if (!ended) {
        std::fprintf(
            stderr,
            "[trelvo] a bus is still being torn down at exit (a callback has not returned): "
            "the process ends without waiting for it\n");
        skip_static_teardown_at_exit();
    }
}

// Around os.fork(). The forking thread holds teardowns_mutex across the
// fork, so the child's copy is not held by a teardown thread it does not
// have. In the child the open buses and the teardowns running are the
// parent's: none of them is closed or waited for here at exit, and exit()
// skips Fast DDS's static teardown once this process has made a
// participant. (open_buses_mutex is only held with the GIL, which the
// forking thread holds: it is free.)
void before_fork() { teardowns_mutex.lock(); }
void after_fork_in_parent() { teardowns_mutex.unlock(); }
void after_fork_in_child() {
    teardowns_running = 0;
    teardowns_mutex.unlock();
    open_buses.clear();
    if (bus_opened_here) skip_static_teardown_at_exit();
}

py::bytes payload_bytes(const Message& msg) {
    // The length is passed explicitly, so zero bytes in the payload are kept. The result is a
    // copy, independent of the message.
    return py::bytes(reinterpret_cast<const char*>(msg.payload.data()), msg.payload.size());
}

}  // namespace

PYBIND11_MODULE(trelvo, m) {
    m.doc() = trelvo_docs::kModule;
    // The docstrings carry the signatures, in Python's terms, as trelvo.pyi
    // writes them (trelvo_docs.h).
    py::options options;
    options.disable_function_signatures();

    py::class_<Message>(m, "Message", trelvo_docs::kMessage)
        .def(py::init([](std::string topic, std::string source, std::string dest, std::string kind,
                         std::string correlation_id, std::string content_type, py::bytes payload) {
                 const std::string bytes = payload;
                 return Message{std::move(topic),
                                std::move(source),
                                std::move(dest),
                                std::move(kind),
                                std::move(correlation_id),
                                std::move(content_type),
                                std::vector<uint8_t>(bytes.begin(), bytes.end())};
             }),
             py::arg("topic") = "", py::arg("source") = "", py::arg("dest") = "",
             py::arg("kind") = "", py::arg("correlation_id") = "", py::arg("content_type") = "",
             py::arg("payload") = py::bytes(), trelvo_docs::kMessage_init)
        .def_readonly("topic", &Message::topic, "the topic it came on (str)")
        .def_readonly("source", &Message::source, "the sender's name (str)")
        .def_readonly("dest", &Message::dest, "the addressee's name (str)")
        .def_readonly("kind", &Message::kind, "what it is, e.g. 'command' or 'telemetry' (str)")
        .def_readonly("correlation_id", &Message::correlation_id,
                      "free string set by the sender (str)")
        .def_readonly("content_type", &Message::content_type, "free string set by the sender (str)")
        .def_property_readonly(
            "payload", [](const Message& msg) { return payload_bytes(msg); }, "the payload (bytes)")
        .def("__repr__", [](const Message& msg) {
            return "trelvo.Message(topic=" + py::repr(py::str(msg.topic)).cast<std::string>() +
                   ", source=" + py::repr(py::str(msg.source)).cast<std::string>() +
                   ", dest=" + py::repr(py::str(msg.dest)).cast<std::string>() +
                   ", kind=" + py::repr(py::str(msg.kind)).cast<std::string>() +
                   ", payload=" + py::repr(payload_bytes(msg)).cast<std::string>() + ")";
        });

    py::class_<PublishResult>(m, "PublishResult", trelvo_docs::kPublishResult)
        .def_readonly("status", &PublishResult::status,
                      "'delivered', 'kept', 'no_subscriber' or 'failed'")
        .def_readonly("error", &PublishResult::error, "for 'failed': what went wrong; else ''")
        .def(
            "__bool__", [](const PublishResult& r) { return r.status != "failed"; },
            trelvo_docs::kPublishResult_bool)
        .def("__repr__", [](const PublishResult& r) {
            return "trelvo.PublishResult(status='" + r.status + "'" +
                   (r.error.empty() ? std::string()
                                    : ", error=" + py::repr(py::str(r.error)).cast<std::string>()) +
                   ")";
        });

    py::class_<Subscription>(m, "Subscription", trelvo_docs::kSubscription)
        .def("get", &Subscription::get, py::arg("timeout") = py::none(),
             trelvo_docs::kSubscription_get)
        .def_property_readonly("topic", &Subscription::topic, "the topic subscribed to");

    py::class_<Bus>(m, "Bus", trelvo_docs::kBus)
        .def(py::init<std::string, py::object, py::object>(), py::arg("name"),
             py::arg("domain") = py::none(), py::arg("log") = py::none(), trelvo_docs::kBus_init)
        .def("publish", &Bus::publish, trelvo_docs::kBus_publish, py::arg("topic"),
             py::arg("payload"), py::arg("dest"), py::arg("kind") = py::none(),
             py::arg("source") = py::none(), py::arg("correlation_id") = "",
             py::arg("content_type") = "", py::arg("qos") = "reliable")
        .def("subscribe", &Bus::subscribe, trelvo_docs::kBus_subscribe, py::arg("topic"),
             py::arg("callback") = py::none(), py::arg("dest") = py::none(),
             py::arg("qos") = "reliable")
        .def("wait_for_subscribers", &Bus::wait_for_subscribers, py::arg("topic"),
             py::arg("count") = 1, py::arg("timeout") = 5.0, py::arg("qos") = "reliable",
             trelvo_docs::kBus_wait_for_subscribers)
        .def("wait_for_publishers", &Bus::wait_for_publishers, py::arg("topic"),
             py::arg("count") = 1, py::arg("timeout") = 5.0, trelvo_docs::kBus_wait_for_publishers)
        .def("flush", &Bus::flush, py::arg("topic"), py::arg("timeout") = 5.0,
             trelvo_docs::kBus_flush)
        .def("close", &Bus::close, py::arg("timeout") = kCloseTimeout, trelvo_docs::kBus_close)
        .def_property_readonly("name", &Bus::name, "this bus's name")
        .def_property_readonly("domain", &Bus::domain, "the DDS domain joined")
        .def_property_readonly("closed", &Bus::closed, "True once close() was called")
        .def(
            "__enter__", [](Bus& b) -> Bus& { return b; }, py::return_value_policy::reference,
            trelvo_docs::kBus_enter)
        .def(
            "__exit__",
            [](Bus& b, py::object, py::object, py::object) { b.close(py::float_(kCloseTimeout)); },
            trelvo_docs::kBus_exit);

    py::module_::import("atexit").attr("register")(py::cpp_function(close_at_exit));
    py::module_::import("os").attr("register_at_fork")(
        py::arg("before") = py::cpp_function(before_fork),
        py::arg("after_in_parent") = py::cpp_function(after_fork_in_parent),
        py::arg("after_in_child") = py::cpp_function(after_fork_in_child));
}
