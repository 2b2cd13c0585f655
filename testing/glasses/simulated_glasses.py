#!/usr/bin/python3
"""Plays one pair of second-generation glasses on a loopback address.

The control ports speak the glasses' protocol: frames of a 4-byte big-endian
length and a serialized pelmora_proto.Request in, a serialized
pelmora_proto.Response {seq, code, body} out. The plain port (52742) answers
only what the glasses answer before pairing (HMD_VERSION); the TLS port
(52743) answers every known method and, with --client-ca, requires a client
certificate that chains to one of the trusted certificates.

State (serial, identity, battery, session state, ...) starts from the
options and lives in <state-dir>/state.json, so a restarted pair keeps it.
Every request is appended to the request log (default
<state-dir>/requests.log) as one JSON line: port, tls, method (name or
number), seq, version, the body and the whole request in hex.

Faults are switched per method ("*" for all) from the command line
(--fault METHOD=KIND, for every request) or at run time by lines on standard input:

  fault METHOD KIND [COUNT]   next COUNT requests of METHOD (all when absent);
                              KIND may hold blanks (in a failure text)
  clear                       no faults
  set KEY VALUE               change a state value (JSON value)

Each input line is acknowledged with "ACK <n>" (n counting from 1). KINDs:

  fail-details[:CODE[:CODE_V2[:TEXT]]]  FAIL with ErrorDetails (default
                                        code 9, no code_v2, "simulated failure")
  fail-nobody                           FAIL without a body
  unknown-code[:N]                      a reply whose code is N (default 7),
                                        a number the schema does not define
  truncated                             reply bytes cut inside a field
  empty                                 a reply frame of length 0
  garbage-body                          SUCCESS whose body is not valid wire data
  silent                                no reply; the connection stays open
  delay:MS                              the normal answer, MS milliseconds late
  close                                 close the connection without a reply

Prints "READY <address> <plain-port> <tls-port>" once listening, or
"BIND FAILED <reason>" and exits 3 when the address is taken.

Methods are answered by functions registered with @method(NAME); a later
feature adds its methods the same way, reading and changing `state`.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_glasses import frame, read_exactly, server_context  # noqa: E402

MAX_FRAME = 1_000_000

HANDLERS = {}
PLAIN_METHODS = set()


def method(name, plain=False):
    """Registers the answer to one method: f(glasses, request_body) ->
    (code, body bytes). `plain` also answers it on the pairing port."""

    def register(f):
        HANDLERS[name] = f
        if plain:
            PLAIN_METHODS.add(name)
        return f

    return register


def load_proto(proto_dir):
    os.environ.setdefault("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python")
    sys.path.insert(0, proto_dir)
    global pb
    import vesk_pelmora_pb2 as pb  # noqa: E402
    global profiles_pb
    import vesk_pelmora_recording_profiles_pb2 as profiles_pb  # noqa: E402


@method("HMD_VERSION", plain=True)
def hmd_version(glasses, body):
    s = glasses.state
    reply = pb.HmdVersionResponse()
    reply.board = "sim"
    reply.bootloader = "sim-boot-1"
    reply.brand = "Vesk"
    reply.device = "zov2"
    reply.display = s["build"]
    reply.host = "build-host"
    reply.id = s["build"]
    reply.manufacturer = "Vesk"
    reply.model = s["model"]
    reply.product = "zov2"
    reply.serial = s["serial"]
    reply.time = s["time"]
    reply.type = "user"
    reply.user = "builder"
    return pb.SUCCESS, reply.SerializeToString()


@method("HMD_STATUS")
def hmd_status(glasses, body):
    s = glasses.state
    reply = pb.HmdStatusResponse()
    reply.battery_level = s["battery_level"]
    reply.charger_connected = s["charging"]
    reply.charging = s["charging"]
    reply.wifi_enabled = s["wifi_enabled"]
    reply.wifi_configured = bool(s["wifi_ssid"])
    reply.wifi_connected = bool(s["wifi_ssid"])
    reply.wifi_ip_address = s["wifi_ip_address"]
    reply.wifi_device_name = s["serial"]
    reply.wifi_ssid = s["wifi_ssid"]
    reply.wifi_country_code = s["country_code"]
    reply.developer_mode = True
    reply.adb_enabled = True
    reply.skin_temp_celsius = 31.5
    reply.device_state = pb.READY
    reply.default_recording_profile = "profile9"
    reply.is_recording_allowed = True
    reply.device_mode = pb.RESEARCH
    reply.nux_completed = True
    return pb.SUCCESS, reply.SerializeToString()


# Sessions: one at a time. A start records ("recording": name, metadata
# JSON text) and/or streams ("streaming": interface, profile, start time);
# an HTTP stream that names certificates needs them installed under that name.
ACTIVE_STATES = (1, 2, 3, 14)


def session_profile(config):
    if config.HasField("custom_profile"):
        return config.custom_profile.name or "custom"
    return config.profile_name


@method("GET_SESSION_STATE")
def get_session_state(glasses, body):
    s = glasses.state
    reply = pb.SessionStateResponse()
    reply.session_state = s["session_state"]
    if s["session_state"] in ACTIVE_STATES:
        if s.get("recording"):
            reply.current_recording.name = s["recording"]["name"]
            reply.current_recording.metadata = s["recording"]["metadata"]
        if s.get("streaming"):
            info = reply.current_http_streaming_info
            info.streaming_interface = s["streaming"]["interface"]
            info.profile_name = s["streaming"]["profile"]
            info.start_time_ms = s["streaming"]["start_time_ms"]
    return pb.SUCCESS, reply.SerializeToString()


@method("START_SESSION")
def start_session(glasses, body):
    request = pb.StartSessionRequest()
    request.ParseFromString(body)
    s = glasses.state
    now = int(time.time())
    values = {"session_state": pb.SESSION_STATE_STARTED_BY_REQUEST, "recording": None, "streaming": None,
              "last_subghz": None}
    if request.http_streaming.HasField("streaming_certs"):
        name = request.http_streaming.streaming_certs
        if name not in s["streaming_certs"]:
            return pb.FAIL, error_details(pb.FAILED_TO_START_STREAMING, "No streaming certs named %r" % name)
    streaming = request.HasField("http_streaming") or request.HasField("webrtc_streaming")
    if streaming:
        config = request.http_streaming if request.HasField("http_streaming") else request.webrtc_streaming
        values["streaming"] = {"interface": request.streaming_interface, "profile": session_profile(config),
                               "start_time_ms": now * 1000}
    if request.HasField("recording"):
        profile = session_profile(request.recording)
        count = s["recordings_made"] + 1
        values["recordings_made"] = count
        values["recording"] = {
            "name": "rec-%s-%04d" % (s["serial"], count),
            "metadata": json.dumps({"recording": {"start_time": now, "profile_name": profile}}),
        }
    if request.HasField("subghz_config"):
        values["last_subghz"] = request.subghz_config.SerializeToString().hex()
    glasses.update(**values)
    return pb.SUCCESS, b""


@method("STOP_SESSION")
def stop_session(glasses, body):
    pb.StopSessionRequest().ParseFromString(body)
    glasses.update(session_state=pb.SESSION_STATE_STOPPED_BY_REQUEST, recording=None, streaming=None)
    return pb.SUCCESS, b""


@method("STOP_RECORDING")
def stop_recording(glasses, body):
    s = glasses.state
    if s["session_state"] not in ACTIVE_STATES or not s.get("recording"):
        return pb.FAIL, error_details(pb.NO_RECORDING_IN_PROGRESS, "No recording in progress")
    glasses.update(session_state=pb.SESSION_STATE_STOPPED_BY_REQUEST, recording=None, streaming=None)
    return pb.SUCCESS, b""


@method("GET_RECORDING_DATA_QUALITY_STATS")
def data_quality_stats(glasses, body):
    reply = pb.GetRecordingDataQualityStatsResponse()
    reply.data_quality_stats = json.dumps({"dropped_frames": 0, "recordings": glasses.state["recordings_made"]})
    return pb.SUCCESS, reply.SerializeToString()


# Streaming certificates: sets by name; the glasses keep the publisher
# certificate and the key (checked to be PEM), never hand them back.
@method("INSTALL_STREAMING_CERTS")
def install_streaming_certs(glasses, body):
    request = pb.InstallStreamingCertsRequest()
    request.ParseFromString(body)
    certs = request.streaming_certs
    if b"-----BEGIN CERTIFICATE-----" not in certs.node_cert or b"PRIVATE KEY-----" not in certs.node_private_key:
        return pb.FAIL, error_details(pb.STREAMING_CERTS_INSTALL_FAILED, "Not a PEM certificate and key")
    installed = dict(glasses.state["streaming_certs"])
    installed[request.name] = {"root_ca": bool(certs.root_ca), "key_password": certs.HasField("key_password")}
    glasses.update(streaming_certs=installed)
    return pb.SUCCESS, b""


@method("UNINSTALL_STREAMING_CERTS")
def uninstall_streaming_certs(glasses, body):
    glasses.update(streaming_certs={})
    return pb.SUCCESS, b""


# Wi-Fi: the networks in reach are the state's "wifi_in_reach" (ssid,
# authentications, signal); a network joins when its password matches
# ("wifi_passwords", ssid -> password; absent: any password) and is then
# known until forgotten. "wifi_internet" false answers a join with
# WIFI_NO_INTERNET after joining, as glasses on a hotspot do.


def wifi_network(entry):
    network = pb.WifiNetwork()
    network.ssid = entry["ssid"]
    network.auth.extend(entry.get("auth", []))
    if "signal" in entry:
        network.signal_level = entry["signal"]
    return network


@method("WIFI_SCAN")
def wifi_scan(glasses, body):
    reply = pb.WifiScanResponse()
    for entry in glasses.state["wifi_in_reach"]:
        reply.networks.append(wifi_network(entry))
    reply.device_mac_address = glasses.state["wifi_mac"]
    return pb.SUCCESS, reply.SerializeToString()


@method("WIFI_CONNECT")
def wifi_connect(glasses, body):
    request = pb.WifiConnectRequest()
    request.ParseFromString(body)
    s = glasses.state
    entry = next((e for e in s["wifi_in_reach"] if e["ssid"] == request.ssid), None)
    if entry is None and not request.hidden:
        return pb.FAIL, error_details(pb.WIFI_NO_NETWORK, "No network %s" % request.ssid)
    wanted = s["wifi_passwords"].get(request.ssid)
    if wanted is not None and request.password != wanted:
        return pb.FAIL, error_details(pb.WIFI_INVALID_AUTH, "Wrong credentials for %s" % request.ssid)
    known = [k for k in s["wifi_known"] if k["ssid"] != request.ssid]
    if request.disable_other_network:
        known = []
    known.append(entry or {"ssid": request.ssid, "auth": [request.auth]})
    glasses.update(wifi_known=known, wifi_ssid=request.ssid, wifi_enabled=True, wifi_ip_address="192.168.7.23")
    if not s["wifi_internet"] and not request.skip_internet_check:
        return pb.FAIL, error_details(pb.WIFI_NO_INTERNET, "No internet on %s" % request.ssid)
    return pb.SUCCESS, b""


@method("WIFI_STATUS")
def wifi_status(glasses, body):
    s = glasses.state
    reply = pb.WifiStatusResponse()
    reply.enabled = s["wifi_enabled"]
    current = next((k for k in s["wifi_known"] if k["ssid"] == s["wifi_ssid"]), None)
    if current is not None:
        reply.network.CopyFrom(wifi_network(current))
        reply.reachability = pb.OK if s["wifi_internet"] else pb.INTERNET_UNREACHABLE
    for entry in s["wifi_known"]:
        reply.known_networks.append(wifi_network(entry))
    return pb.SUCCESS, reply.SerializeToString()


@method("WIFI_FORGET")
def wifi_forget(glasses, body):
    request = pb.WifiForgetRequest()
    request.ParseFromString(body)
    s = glasses.state
    ssid = request.network.ssid
    if not any(k["ssid"] == ssid for k in s["wifi_known"]):
        return pb.FAIL, error_details(pb.WIFI_NO_NETWORK, "Unknown network %s" % ssid)
    values = {"wifi_known": [k for k in s["wifi_known"] if k["ssid"] != ssid]}
    if s["wifi_ssid"] == ssid:
        values.update(wifi_ssid="", wifi_ip_address="")
    glasses.update(**values)
    return pb.SUCCESS, b""


@method("WIFI_KEEP_CONNECTED")
def wifi_keep_connected(glasses, body):
    request = pb.WifiKeepConnectedRequest()
    request.ParseFromString(body)
    glasses.update(wifi_keep_on=request.keep_connected)
    return pb.SUCCESS, b""


@method("WIFI_HOTSPOT_ENABLED_SET")
def wifi_hotspot_enabled_set(glasses, body):
    request = pb.WifiHotspotEnabledSetRequest()
    request.ParseFromString(body)
    hotspot = dict(glasses.state["hotspot"])
    hotspot.update(enabled=request.enabled, band=request.band, bandwidth=request.bandwidth)
    if request.enabled and not hotspot["ssid"]:
        # Named once, as the glasses keep their hotspot's name and passphrase.
        hotspot.update(ssid="Zov2-" + glasses.state["serial"], passphrase=os.urandom(6).hex())
    glasses.update(hotspot=hotspot)
    return pb.SUCCESS, b""


@method("WIFI_HOTSPOT_STATUS")
def wifi_hotspot_status(glasses, body):
    hotspot = glasses.state["hotspot"]
    reply = pb.WifiHotspotStatusResponse()
    reply.enabled = hotspot["enabled"]
    if hotspot["enabled"]:
        reply.ssid = hotspot["ssid"]
        reply.passphrase = hotspot["passphrase"]
        reply.ipAddress = hotspot["ip_address"]
        reply.band = hotspot["band"]
        reply.bandwidth = hotspot["bandwidth"]
    return pb.SUCCESS, reply.SerializeToString()


def bundle_certificate(glasses, bundle):
    """The certificate (PEM) in a PKCS#12 bundle, read by the openssl
    program with the glasses' pass phrase; None when it cannot be read."""
    import subprocess
    import tempfile
    with tempfile.NamedTemporaryFile(dir=glasses.args.state_dir, suffix=".p12") as f:
        f.write(bundle)
        f.flush()
        for extra in (["-legacy"], []):
            done = subprocess.run(["openssl", "pkcs12", *extra, "-in", f.name, "-nokeys",
                                   "-passin", "pass:" + glasses.args.bundle_pass],
                                  capture_output=True)
            if done.returncode == 0 and b"BEGIN CERTIFICATE" in done.stdout:
                return done.stdout.decode()
    return None


@method("INSTALL_TLS_CLIENT_CERTS", plain=True)
def install_tls_client_certs(glasses, body):
    request = pb.InstallTlsClientCertsRequest()
    request.ParseFromString(body)
    pem = bundle_certificate(glasses, request.pkcs12)
    if pem is None:
        return pb.FAIL, error_details(pb.TLS_CLIENT_CERTS_ERROR, "unreadable client certificate bundle")
    import hashlib
    digest = hashlib.sha256(request.pkcs12).hexdigest()
    glasses.trust_client(pem)
    with glasses.lock:
        hashes = glasses.state.get("trusted_client_hashes", []) + [digest]
    glasses.update(trusted_client_hashes=hashes)
    return pb.SUCCESS, b""


@method("LIST_TRUSTED_TLS_CLIENT_CERTS")
def list_trusted_tls_client_certs(glasses, body):
    reply = pb.ListTrustedTlsClientCertsResponse()
    reply.hashes.extend(glasses.state.get("trusted_client_hashes", []))
    return pb.SUCCESS, reply.SerializeToString()


@method("REVOKE_ALL_TLS_CLIENT_CERTS")
def revoke_all_tls_client_certs(glasses, body):
    glasses.update(trusted_client_hashes=[])
    return pb.SUCCESS, b""


@method("INSTALL_SECONDARY_BLE_CLIENT_SECRET")
def install_secondary_ble_client_secret(glasses, body):
    request = pb.InstallSecondaryBleClientSecretRequest()
    request.ParseFromString(body)
    if len(request.client_secret) != 32:
        return pb.FAIL, error_details(pb.BAD_ARGUEMENT, "client secret must be 32 bytes")
    with glasses.lock:
        count = glasses.state.get("ble_clients_installed", 0) + 1
    reply = pb.InstallSecondaryBleClientSecretResponse()
    # "ble_client_id" set (even empty) replaces the id the glasses make up.
    reply.client_id = glasses.state.get("ble_client_id", "%08x-0000-4000-8000-%012x" % (count, count))
    reply.requires_approval = glasses.state.get("ble_requires_approval", False)
    glasses.update(ble_clients_installed=count)
    return pb.SUCCESS, reply.SerializeToString()


@method("LIST_RECORDINGS")
def list_recordings(glasses, body):
    pb.ListRecordingRequest().ParseFromString(body)
    reply = pb.ListRecordingsResponse()
    for r in glasses.state.get("recordings", []):
        entry = reply.recording.add()
        entry.name = r["name"]
        if "size" in r:
            entry.size = r["size"]
        if "metadata" in r:
            entry.metadata = r["metadata"]
    return pb.SUCCESS, reply.SerializeToString()


@method("DELETE_RECORDING")
def delete_recording(glasses, body):
    request = pb.DeleteRecordingRequest()
    request.ParseFromString(body)
    with glasses.lock:
        recordings = glasses.state.get("recordings", [])
        kept = [r for r in recordings if r["name"] != request.name]
    if len(kept) == len(recordings):
        return pb.FAIL, error_details(pb.RECORDING_NOT_FOUND, "no recording %s" % request.name)
    glasses.update(recordings=kept)
    return pb.SUCCESS, b""


@method("LIST_RECORDING_THUMBNAILS")
def list_recording_thumbnails(glasses, body):
    request = pb.ListRecordingThumbnailsRequest()
    request.ParseFromString(body)
    reply = pb.ListRecordingThumbnailsResponse()
    reply.name = request.name
    reply.thumbnails.extend(glasses.state.get("thumbnails", {}).get(request.name, []))
    return pb.SUCCESS, reply.SerializeToString()


@method("GET_THUMBNAIL_IMAGE")
def get_thumbnail_image(glasses, body):
    """Images live in the state as hex text, keyed by thumbnail name."""
    request = pb.GetThumbnailImageRequest()
    request.ParseFromString(body)
    images = glasses.state.get("thumbnail_images", {})
    if request.name not in images:
        return pb.FAIL, error_details(pb.THUMBNAIL_NOT_FOUND, "no thumbnail %s" % request.name)
    reply = pb.GetThumbnailImageResponse()
    reply.name = request.name
    reply.image = bytes.fromhex(images[request.name])
    return pb.SUCCESS, reply.SerializeToString()


@method("LIST_DATA_FLOW_PROFILES")
def list_data_flow_profiles(glasses, body):
    """The lists live in the state in the protocol's JSON mapping."""
    from google.protobuf import json_format
    reply = profiles_pb.DataFlowProfileListResponse()
    json_format.ParseDict(glasses.state.get("data_flow_profiles", {}), reply)
    return pb.SUCCESS, reply.SerializeToString()


@method("SET_DATA_FLOW_PROFILES")
def set_data_flow_profiles(glasses, body):
    from google.protobuf import json_format
    request = pb.SetDataFlowProfilesRequest()
    request.ParseFromString(body)
    with glasses.lock:
        lists = dict(glasses.state.get("data_flow_profiles", {}))
    lists["user"] = json_format.MessageToDict(request.user)
    glasses.update(data_flow_profiles=lists)
    return pb.SUCCESS, b""


def accept(message):
    """A handler that parses the body as `message` and answers success."""
    def answer(glasses, body):
        if message is not None:
            getattr(pb, message)().ParseFromString(body)
        return pb.SUCCESS, b""
    return answer


for _name, _message in (("RENDER_TTS", "RenderTtsRequest"), ("STOP_TTS", None),
                        ("PLAY_AUDIO_FILE", "PlayAudioFileRequest"), ("STOP_AUDIO_FILE", None),
                        ("AUDIO_SPATIALIZER_CONFIG", "AudioSpatializerConfigRequest"),
                        ("ACTIVATE_PLUGIN_REQUEST", "ActivatePluginRequest"),
                        ("DEACTIVATE_PLUGIN_REQUEST", "DeactivatePluginRequest")):
    method(_name)(accept(_message))


@method("OTA_GET_ENABLED")
def ota_get_enabled(glasses, body):
    """"ota_enabled" null: a reply that leaves the flag out."""
    reply = pb.OtaEnabledResponse()
    enabled = glasses.state.get("ota_enabled", True)
    if enabled is not None:
        reply.enabled = enabled
    return pb.SUCCESS, reply.SerializeToString()


@method("OTA_SET_ENABLED")
def ota_set_enabled(glasses, body):
    request = pb.OtaEnabledRequest()
    request.ParseFromString(body)
    glasses.update(ota_enabled=request.enable)
    return pb.SUCCESS, b""


def error_details(code, text, code_v2=None):
    details = pb.ErrorDetails()
    details.code = code
    details.debug_details = text
    if code_v2 is not None:
        details.code_v2 = code_v2
    return details.SerializeToString()


def varint(n):
    out = b""
    n &= (1 << 64) - 1
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


class Glasses:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()  # guards state, faults and the log
        os.makedirs(args.state_dir, exist_ok=True)
        self.state_file = os.path.join(args.state_dir, "state.json")
        self.log_file = args.log or os.path.join(args.state_dir, "requests.log")
        self.state = {
            "serial": args.serial,
            "model": "Zov2 Simulated",
            "build": "sim-1.0",
            "time": 1765000000000,
            "battery_level": 87,
            "charging": False,
            "wifi_enabled": True,
            "wifi_ssid": "",
            "wifi_ip_address": "",
            "country_code": "US",
            "session_state": 0,
            "recording": None,
            "streaming": None,
            "recordings_made": 0,
            "streaming_certs": {},
            "last_subghz": None,
            "wifi_mac": "02:00:5e:10:00:01",
            "wifi_in_reach": [
                {"ssid": "Lab", "auth": [3], "signal": -48},
                {"ssid": "Guest", "auth": [1], "signal": -71},
                {"ssid": "Corp", "auth": [2, 3], "signal": -60},
            ],
            "wifi_passwords": {"Lab": "lab-secret"},
            "wifi_known": [],
            "wifi_internet": True,
            "wifi_keep_on": False,
            "hotspot": {"enabled": False, "ssid": "", "passphrase": "", "ip_address": "192.168.43.1",
                        "band": 0, "bandwidth": 0},
        }
        if os.path.exists(self.state_file):
            with open(self.state_file) as f:
                self.state.update(json.load(f))
        self.state["serial"] = args.serial or self.state["serial"]
        self.save()
        self.tls = None  # the TLS port's context, once listening
        self.faults = {}  # method name or "*" -> [kind, remaining or None]
        for spec in args.fault or []:
            name, _, kind = spec.partition("=")
            self.faults[name] = [kind, None]

    def trust_client(self, pem):
        """Later TLS handshakes accept this client certificate."""
        if self.tls is not None:
            self.tls.load_verify_locations(cadata=pem)
            self.tls.verify_mode = ssl.CERT_REQUIRED

    def save(self):
        tmp = self.state_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.state, f)
        os.replace(tmp, self.state_file)

    def update(self, **values):
        with self.lock:
            self.state.update(values)
            self.save()

    def take_fault(self, name):
        with self.lock:
            for key in (name, "*"):
                fault = self.faults.get(key)
                if fault is None:
                    continue
                kind, remaining = fault
                if remaining is not None:
                    if remaining <= 1:
                        del self.faults[key]
                    else:
                        fault[1] = remaining - 1
                return kind
        return None

    def log(self, port, tls, request, raw):
        entry = {
            "port": port,
            "tls": tls,
            "method": method_name(request.method),
            "seq": request.seq,
            "version": request.version,
            "body": request.body.hex(),
            "raw": raw.hex(),
        }
        with self.lock, open(self.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def control(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "fault" and len(words) >= 3:
            count = None
            if len(words) > 3 and words[-1].isdigit():
                count = int(words.pop())
            with self.lock:
                self.faults[words[1]] = [" ".join(words[2:]), count]
        elif words[0] == "clear":
            with self.lock:
                self.faults.clear()
        elif words[0] == "set" and len(words) >= 3:
            value = line.split(None, 2)[2]
            self.update(**{words[1]: json.loads(value)})

    def serve(self, conn, port, tls):
        try:
            if tls is not None:
                conn = tls.wrap_socket(conn, server_side=True)
            while True:
                header = read_exactly(conn, 4)
                if header is None:
                    return
                (length,) = struct.unpack(">I", header)
                if length > MAX_FRAME - 4:
                    return
                raw = read_exactly(conn, length)
                if raw is None:
                    return
                if not self.answer(conn, port, tls is not None, raw):
                    return
        except (OSError, ssl.SSLError, ValueError) as e:
            print("CONNECTION ENDED %s" % e, flush=True)
        finally:
            conn.close()

    def answer(self, conn, port, tls, raw):
        """Replies to one request; False ends the connection."""
        request = pb.Request()
        request.ParseFromString(raw)
        self.log(port, tls, request, raw)
        name = method_name(request.method)
        fault = self.take_fault(name)
        if fault is not None and fault.startswith("delay:"):
            time.sleep(int(fault[len("delay:"):]) / 1000.0)
        elif fault is not None:
            return self.fail(conn, request, fault)
        handler = HANDLERS.get(name)
        if handler is None:
            code, body = pb.FAIL, error_details(pb.UNSUPPORTED_METHOD, "Unsupported method %s" % name)
        elif not tls and name not in PLAIN_METHODS:
            code, body = pb.FAIL, error_details(pb.AUTHENTICATION_FAILURE, "%s needs the secure port" % name)
        else:
            code, body = handler(self, request.body)
        reply = pb.Response()
        reply.seq = request.seq
        reply.code = code
        if body or code != pb.SUCCESS:
            reply.body = body
        conn.sendall(frame(reply.SerializeToString()))
        return True

    def fail(self, conn, request, fault):
        kind, _, arg = fault.partition(":")
        reply = pb.Response()
        reply.seq = request.seq
        if kind == "fail-details":
            parts = arg.split(":", 2) if arg else []
            code = int(parts[0]) if len(parts) > 0 and parts[0] else pb.INTERNAL_ERROR
            code_v2 = int(parts[1]) if len(parts) > 1 and parts[1] else None
            text = parts[2] if len(parts) > 2 else "simulated failure"
            reply.code = pb.FAIL
            reply.body = error_details(code, text, code_v2)
            payload = reply.SerializeToString()
        elif kind == "fail-nobody":
            reply.code = pb.FAIL
            payload = reply.SerializeToString()
        elif kind == "unknown-code":
            # Written by hand: the schema's enumeration cannot hold the number.
            payload = reply.SerializeToString() + b"\x10" + varint(int(arg) if arg else 7)
        elif kind == "truncated":
            reply.code = pb.SUCCESS
            reply.body = b"0123456789abcdef"
            payload = reply.SerializeToString()[:-5]
        elif kind == "empty":
            payload = b""
        elif kind == "garbage-body":
            reply.code = pb.SUCCESS
            reply.body = b"\xff\xff\xff"
            payload = reply.SerializeToString()
        elif kind == "silent":
            return True
        elif kind == "close":
            return False
        else:
            raise ValueError("unknown fault %s" % fault)
        conn.sendall(frame(payload))
        return True


def method_name(number):
    try:
        return pb.Method.Name(number)
    except ValueError:
        return str(number)


def listen(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(64)
    return listener


def accept_loop(glasses, listener, tls):
    port = listener.getsockname()[1]
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=glasses.serve, args=(conn, port, tls), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--plain-port", type=int, default=52742)
    parser.add_argument("--tls-port", type=int, default=52743)
    parser.add_argument("--cert", help="server certificate (PEM) issued by the test CA")
    parser.add_argument("--key", help="its private key")
    parser.add_argument("--client-ca", action="append", help="trusted client certificate(s); repeatable")
    parser.add_argument("--serial", default="")
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--proto-dir", required=True, help="directory of the generated *_pb2.py")
    parser.add_argument("--log", help="request log (default <state-dir>/requests.log)")
    parser.add_argument("--fault", action="append", help="METHOD=KIND")
    parser.add_argument("--bundle-pass", default="dunlo_harbing_q9x",
                        help="pass phrase of the client certificate bundles installed by pairing")
    args = parser.parse_args()
    load_proto(args.proto_dir)
    if not args.serial and not os.path.exists(os.path.join(args.state_dir, "state.json")):
        parser.error("--serial is needed for new state")

    tls = server_context(args.cert, args.key, args.client_ca or [])

    glasses = Glasses(args)
    glasses.tls = tls
    try:
        plain = listen(args.address, args.plain_port)
        secure = listen(args.address, args.tls_port) if tls is not None else None
    except OSError as e:
        print("BIND FAILED %s" % e, flush=True)
        return 3
    threading.Thread(target=accept_loop, args=(glasses, plain, None), daemon=True).start()
    if secure is not None:
        threading.Thread(target=accept_loop, args=(glasses, secure, tls), daemon=True).start()
    print("READY %s %d %d" % (args.address, plain.getsockname()[1],
                              secure.getsockname()[1] if secure is not None else 0), flush=True)

    acks = 0
    for line in sys.stdin:
        glasses.control(line.strip())
        acks += 1
        print("ACK %d" % acks, flush=True)
    # Standard input closed: keep serving until killed.
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
