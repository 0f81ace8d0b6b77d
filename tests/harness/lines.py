"""The lines mebrikd writes, exactly as it writes them.

Constants are whole lines; names ending in _ANY are the start of a family of
lines; functions fill in the variable parts. A test compares the program's
output with these, never with a retyped copy, so a changed line is changed
here once.
"""
import re

# Every tag that begins one of the program's own log lines.
TAGS = ("[INFO] ", "[WARN] ", "[ERROR] ", "[OK] ", "[SUCCESS] ", "[CONFIG] ", "[STATS] ")

# The program's own lines: its tagged log lines, the system error lines of the
# CAN device set-up, and the pass marks of the test shim (fault_shim.c). Once
# the program has joined the message bus, the bus library and Fast DDS write
# lines of their own to the same streams; tests of a running program compare
# only these.
OWN_LINE = re.compile(r"^(\[(INFO|WARN|ERROR|OK|SUCCESS|CONFIG|STATS)\] |"
                      r"(socket|ioctl SIOCGIFINDEX|bind): |~pass$)")

# --- start-up -----------------------------------------------------------------

STARTING = "[INFO] Mebrik Service Starting..."
USING_DEVICE = "[CONFIG] Using CAN device: "            # + the interface name
RECEIVE_FILTER = "[CONFIG] CAN receive filter: "        # + the CAN_FILTER value
BUS_NAMES = "[CONFIG] Bus name: %s, commands to %s"   # when MEBRIK_NAME or MEBRIK_PEER is set
INVALID_NAME = '[ERROR] Invalid %s "%s": %s'          # variable, escaped value, reason
INITIALIZED = "[OK] CAN SocketCAN initialized: "        # + the interface name
SERVICE_STARTED = "[INFO] CAN Service started"
STARTED_OK = "[INFO] CAN Service started successfully"
PRESS_CTRL_C = "[INFO] Press Ctrl+C to stop"
LISTENER_STARTED = "[INFO] CAN background listener started"


def receive_buffer_line():
    """The line on the receive buffer that the kernel grants: mebrikd asks for
    9,000 frames of 768 bytes, the kernel caps the request at
    net.core.rmem_max and doubles it."""
    wanted, per_frame = 9000, 768
    with open("/proc/sys/net/core/rmem_max") as f:
        cap = int(f.read())
    got = 2 * min(wanted * per_frame // 2, cap)
    if got // per_frame < wanted:
        return ("[CONFIG] CAN receive buffer: about %d frames (%d bytes; %d wanted, capped by "
                "net.core.rmem_max)" % (got // per_frame, got, wanted))
    return "[CONFIG] CAN receive buffer: about %d frames (%d bytes)" % (got // per_frame, got)


def link_down(name):
    """An interface that is down at start (after the receive buffer line)."""
    return ("[WARN] CAN interface %s is down: frames cannot be sent or received until it is up"
            % name)


def link_up(name):
    """The listener's line when an interface that was down at start is up."""
    return "[INFO] CAN interface %s is up" % name


def started(name, down=False):
    """The main thread's start-up lines on interface `name`, in order (the
    listener's LISTENER_STARTED comes from its own thread, in between)."""
    return ([STARTING, USING_DEVICE + name, INITIALIZED + name, receive_buffer_line()]
            + ([link_down(name)] if down else [])
            + [SERVICE_STARTED, STARTED_OK, PRESS_CTRL_C])


# --- start-up that fails --------------------------------------------------------

NO_AF_CAN = "socket: Address family not supported by protocol"
NO_DEVICE = "ioctl SIOCGIFINDEX: No such device"
NOT_CAN = "bind: No such device"


def no_interface(name):
    """After NO_DEVICE: the name is no network interface at all."""
    return "[ERROR] No network interface named %s (see: ip -details link show type can)" % name


def not_can(name):
    """After NOT_CAN: the interface exists but is not a CAN interface."""
    return "[ERROR] %s is not a CAN interface" % name

INIT_FAILED = "[ERROR] CAN device init failed: "        # + the interface name
SERVICE_INIT_FAILED = "[ERROR] Failed to initialize CAN service"
LISTENER_FAILED = "[ERROR] Failed to create background listener thread"
LISTENER_NOT_RUNNING = "[ERROR] CAN listener not running, stopping"
JOIN_FAILED_ANY = "[ERROR] Failed to join the message bus: "
# A bus setting refused before anything is opened (exit status 78).
BAD_SETTING_ANY = "[ERROR] Invalid setting: "
EXIT_BAD_SETTING = 78  # EX_CONFIG


def name_too_long(name):
    return "[ERROR] CAN interface name too long: %s (at most 15 characters)" % name


def init_failed(name):
    """The last two lines of a start that the CAN device refused."""
    return [INIT_FAILED + name, SERVICE_INIT_FAILED]


# --- signals and shut-down ----------------------------------------------------

HANDLER_ANY = "[INFO] Interrupt signal"
SHUTTING_DOWN = "[INFO] Shutting down CAN Service..."
STOPPED = "[INFO] CAN Service stopped"
DESTROYED = "[INFO] CAN Service destroyed"
TERMINATED = "[INFO] CAN Service terminated successfully"
# The shut-down steps (the listener and the service each write "stopped"),
# then the line of a clean end.
SHUT_DOWN_STEPS = [SHUTTING_DOWN, STOPPED, STOPPED, DESTROYED]
SHUT_DOWN = SHUT_DOWN_STEPS + [TERMINATED]


def handler_line(number):
    return "[INFO] Interrupt signal (%d) received." % number


def gone(name):
    """The listener's line when the interface disappears under it."""
    return "[ERROR] CAN interface %s is gone: read: No such device" % name


# --- the main loop --------------------------------------------------------------

STATUS = "[INFO] Service running..."
STATS_ANY = "[STATS] "


def stats(requests, controls):
    return "[STATS] TelemetryReq: %d, TelemetryCtrl: %d" % (requests, controls)


# --- frames from the CAN bus -----------------------------------------------------

RECEIVED_ANY = "[INFO] CAN received: "
REMOTE = "[WARN] Remote request frame dropped: id=0x%x"
UNKNOWN = "[WARN] Unknown service type: 0x%x"
UNKNOWN_ANY = "[WARN] Unknown service type: 0x"
DROPPED = re.compile(r"^\[WARN\] CAN frames dropped by the kernel: (\d+) \(total (\d+)\)$")
WAITING = "[INFO] Waiting for more multi-frame data, type=0x%x"
COMPLETED = "[SUCCESS] Multi-frame reassembly completed: type=0x%x, bytes=%d"
FAILED = "[ERROR] Multi-frame reassembly failed: type=0x%x"
MISMATCH = "[WARN] Multi-frame sequence mismatch: expected=%d, received=%d"
TIMEOUT = "[WARN] Multi-frame reassembly timeout"
TOO_LONG = "[WARN] Multi-frame message exceeds 1024 bytes, dropped"
REPLACED = "[WARN] Multi-frame message replaced before its end: type=0x%x, %d bytes lost"
REPLACED_ANY = "[WARN] Multi-frame message replaced before its end: "


def received_line(svc_type, kind, dlc):
    return "[INFO] CAN received: type=0x%x, seq=%d, len=%d" % (svc_type, kind, dlc)


# Telemetry requests (service type 2) and their replies.
REQUEST = "[INFO] Processing telemetry request, data=0x%x, len=%d"
REQUEST_LINE = REQUEST % (1, 1)          # the usual request, 4EB#01
PENDING = "[WARN] No telemetry data available, request pending"
SENT = "[INFO] Telemetry response sent, data_len=%d, total_len=%d"
SENT_ANY = "[INFO] Telemetry response sent, "
# A response whose frames did not all go out (after the sender's own line).
NOT_SENT = "[ERROR] Telemetry response not sent, data_len=%d, total_len=%d"
NOT_SENT_ANY = "[ERROR] Telemetry response not sent, "
MULTI_SENT = "[INFO] Multi-frame sent: %d bytes in %d frames, type=0x%x"
MULTI_SENT_ANY = "[INFO] Multi-frame sent"
SEND_FAILED_ANY = "[ERROR] CAN send failed: "

# Control data (service type 4), forwarded as commands.
CONTROL = "[INFO] Processing telemetry control, len=%d"
FORWARDED = "[INFO] Telemetry control forwarded via FastDDS"
# No subscriber is matched on Command: a command goes nowhere, and says so.
UNDELIVERED = "[WARN] Telemetry control not delivered: no subscriber on Command"
NOT_FORWARDED_ANY = "[ERROR] Telemetry control not forwarded: "

# --- the message bus ----------------------------------------------------------

TELEMETRY_RECEIVED = "[INFO] Mebrik telemetry received from %s to %s, size=%d"
TELEMETRY_RECEIVED_ANY = "[INFO] Mebrik telemetry received from "
EMPTY = "[WARN] Mebrik: Empty telemetry data received"
UPDATED = "[INFO] Telemetry data updated, size=%d"
UPDATED_ANY = "[INFO] Telemetry data updated, size="    # once the snapshot is in the store
PENDING_REPLY = "[INFO] Mebrik: Sending telemetry response (pending request)"
# MEBRIK_TELEMETRY_MAX_AGE: a request whose snapshot is too old waits for the next.
MAX_AGE = "[CONFIG] Telemetry max age: %d ms"
WAITS_ANY = "[INFO] Telemetry request waits: snapshot is "
WAITS_LIMIT = " ms old (limit %d ms)"  # the end of the line, % limit

# --- the metrics endpoint (MEBRIK_METRICS) -------------------------------------

METRICS_ENDPOINT = "[CONFIG] Metrics endpoint: http://%s/metrics"
INVALID_METRICS = '[ERROR] Invalid MEBRIK_METRICS "%s": %s'
NAMESAKE = ("[WARN] Another participant named Mebrik_Service is on the bus: "
            "commands and replies will be doubled")


def namesake(name):
    """The namesake warning of a gateway called name."""
    return NAMESAKE.replace("Mebrik_Service", name)


# --- active/standby redundancy (MEBRIK_REDUNDANCY) -----------------------------

REDUNDANCY_ACTIVE = "[INFO] Redundancy: active (priority %d)"
REDUNDANCY_STANDBY_ANY = "[INFO] Redundancy: standby (priority %d; active: "  # % priority
TAKING_OVER_ANY = "[WARN] Redundancy: taking over as active ("
STANDING_DOWN_ANY = "[WARN] Redundancy: standing down ("
HANDED_OVER = "[INFO] Redundancy: handed over"
INVALID_REDUNDANCY = '[ERROR] Invalid MEBRIK_REDUNDANCY "%s": not a priority from 1 to 255'
LEASE_LAPSED_ANY = "[WARN] Redundancy: transmit lease lapsed for "  # <n> ms (heartbeat thread late)
NOT_ANSWERED_ANY = "[WARN] Redundancy: telemetry request not answered ("  # <why>)
IGNORED_ELECTION_ANY = "[WARN] Redundancy: ignored election message for "  # <key> from <whom>
IGNORED_FROM_ANOTHER = " from another participant"
IGNORED_FROM_OUTSIDE = " from a participant outside the group"
OTHER_BUS = "[WARN] Redundancy: %s claims this group but is not on this CAN bus"  # % label
INVALID_CAN_ID = '[ERROR] Invalid MEBRIK_REDUNDANCY_CAN_ID "%s": %s'  # % (value, why)
CAN_HEARTBEAT_ID = "[CONFIG] Redundancy CAN heartbeat: %s"  # % identifier, as candump prints it
CAN_HEARTBEAT_FILTERED = ("[WARN] CAN_FILTER keeps out the redundancy CAN heartbeat (%s): this gateway "
                          "cannot see the other members' heartbeats")  # % identifier
CAN_HEARTBEAT_STOPPED_ANY = "[WARN] Redundancy: taking over as active (CAN heartbeat stopped: "


def standing_down(why):
    return STANDING_DOWN_ANY + why + ")"


def library_line(what):
    """A line of the bus library about a match ("Command: matched
    subscriber (1 in total)" and the like; a handle's own writer and reader
    match without a line, and the totals count other participants only)."""
    return "[trelvo] " + what
