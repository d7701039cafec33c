#!/usr/bin/env python3
"""Writes the seed inputs of the mediatype, strip, push and response targets into
fuzz/corpus/TARGET/ (existing files of the same names are replaced). The inputs are what
devices really send: event pushes as JSON, XML and multipart with a JPEG picture, chunked
and kept-alive connections, and device answers plain, chunked and gzip-compressed."""
import gzip
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "..", "corpus")


def jpeg(size):
    """A JPEG's shape: start of image, JFIF header, quantisation and Huffman tables, start
    of frame and scan, then entropy-coded bytes (with their 0xFF stuffing) and the end of
    image. The bytes are deterministic; what matters to the readers is binary content with
    CR, LF, NUL and dashes in it."""
    import random
    rnd = random.Random(20261222)
    out = bytes.fromhex("ffd8ffe000104a46494600010101004800480000")
    out += bytes.fromhex("ffdb004300") + bytes(rnd.randrange(1, 100) for _ in range(64))
    out += bytes.fromhex("ffc0000b080060008001011100")
    out += bytes.fromhex("ffc4001f00") + bytes(rnd.randrange(256) for _ in range(28))
    out += bytes.fromhex("ffda0008010100003f00")
    data = bytearray()
    while len(data) < size:
        b = rnd.randrange(256)
        data.append(b)
        if b == 0xFF:
            data.append(0)
        if rnd.randrange(400) == 0:
            data += b"\r\n--"
    return out + bytes(data[:size]) + bytes.fromhex("ffd9")


JPEG = jpeg(6000)


def put(target, name, data):
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


EVENT_JSON = (b'{"ipAddress":"10.0.0.8","portNo":80,"protocol":"HTTP","macAddress":"44:47:cc:12:34:56",'
              b'"channelID":1,"dateTime":"2026-12-22T10:15:30+08:00","activePostCount":1,'
              b'"eventType":"AccessControllerEvent","eventState":"active","eventDescription":'
              b'"Access Controller Event","AccessControllerEvent":{"deviceName":"Door 1",'
              b'"majorEventType":5,"subEventType":75,"name":"\xe5\xbc\xa0\xe4\xb8\x89",'
              b'"cardReaderNo":1,"employeeNoString":"1001","serialNo":4312,"userType":"normal",'
              b'"currentVerifyMode":"cardOrFace","picturesNumber":1}}')
HEARTBEAT_JSON = (b'{"ipAddress":"10.0.0.8","eventType" : "heartBeat","eventState":"active",'
                  b'"dateTime":"2026-12-22T10:15:30+08:00"}')
EVENT_XML = (b'<?xml version="1.0" encoding="UTF-8"?>\r\n<EventNotificationAlert version="2.0" '
             b'xmlns="http://www.isapi.org/ver20/XMLSchema"><ipAddress>10.0.0.8</ipAddress>'
             b'<portNo>80</portNo><protocol>HTTP</protocol><channelID>1</channelID>'
             b'<dateTime>2026-12-22T10:15:30+08:00</dateTime><activePostCount>1</activePostCount>'
             b'<eventType>AccessControllerEvent</eventType><eventState>active</eventState>'
             b'</EventNotificationAlert>')
HEARTBEAT_XML = (b'<?xml version="1.0" encoding="UTF-8"?><EventNotificationAlert version="2.0">'
                 b'<eventType> heartBeat </eventType><eventState>inactive</eventState>'
                 b'</EventNotificationAlert>')


def multipart(boundary, parts, eol=b"\r\n", preamble=b"", epilogue=b""):
    out = preamble
    for i, (headers, content) in enumerate(parts):
        out += (eol if i or preamble else b"") + b"--" + boundary + eol
        for h in headers:
            out += h + eol
        out += eol + content
    out += eol + b"--" + boundary + b"--" + eol + epilogue
    return out


B = b"MIME_boundary"
PUSH_PICTURE = multipart(B, [
    ([b'Content-Disposition: form-data; name="event_log"', b"Content-Type: application/json",
      b"Content-Length: %d" % len(EVENT_JSON)], EVENT_JSON),
    ([b'Content-Disposition: form-data; name="Picture"; filename="face_1.jpg"',
      b"Content-Type: image/jpeg", b"Content-Length: %d" % len(JPEG)], JPEG),
])
PUSH_XML_PICTURE = multipart(b"---------------------------7e13971310878", [
    ([b'Content-Disposition: form-data; name="AccessControllerEvent"',
      b'Content-Type: text/xml; charset="UTF-8"'], EVENT_XML),
    ([b'Content-Disposition: form-data; name="Picture"; filename="1.jpg"',
      b"Content-Type: Image/JPEG"], JPEG[:1200]),
    ([b'Content-Disposition: form-data; name="blob"', b"Content-Type: application/octet-stream"],
     b"\x00\x01\x02\x03raw"),
    ([b'Content-Disposition: form-data; name="note"',
      b"Content-Type: application/octet-stream; name=x"], b"kept: has a parameter"),
])
PUSH_QP = multipart(b"qp-b", [
    ([b"Content-Type: text/plain; charset=utf-8", b"Content-Transfer-Encoding: quoted-printable"],
     b"Door =E5=BC=A0 opened=\r\n at 10:15 =3D ok"),
    ([b"Content-Type: image/png"], b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"),
])
PUSH_LF = multipart(b"lf", [([b"Content-Type: application/json"], EVENT_JSON),
                            ([b"Content-Type: image/jpeg"], JPEG[:300])], eol=b"\n",
                    preamble=b"This is a preamble\n", epilogue=b"epilogue\n")
ONLY_PICTURES = multipart(b"pics", [([b"Content-Type: image/jpeg"], JPEG[:200]),
                                    ([b"Content-Type: image/jpeg"], JPEG[200:400])])

# ---- mediatype
for name, v in [
    ("multipart_form", "multipart/form-data; boundary=MIME_boundary"),
    ("json", "application/json"),
    ("xml_charset", 'text/xml; charset="UTF-8"'),
    ("mixed_quoted", 'Multipart/Mixed; Boundary="a b:c"; charset=utf-8;'),
    ("escaped", 'multipart/related; type="text/xml"; boundary="x\\"y\\\\z"; start="<root>"'),
    ("spaces", " image/jpeg ;\tname = face.jpg "),
    ("octet", "application/octet-stream"),
    ("browser", "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW"),
    ("duplicate", "text/plain; charset=utf-8; charset=gbk"),
    ("no_subtype", "text/"),
]:
    put("mediatype", name, v)

# ---- strip: the Content-Type line, then the body
def strip_seed(ct, body):
    return ct.encode() + b"\n" + body

put("strip", "json_jpeg", strip_seed("multipart/form-data; boundary=MIME_boundary", PUSH_PICTURE))
put("strip", "xml_pictures", strip_seed(
    "multipart/form-data; boundary=---------------------------7e13971310878", PUSH_XML_PICTURE))
put("strip", "quoted_printable", strip_seed('multipart/mixed; boundary="qp-b"', PUSH_QP))
put("strip", "lf_preamble", strip_seed("multipart/form-data; boundary=lf", PUSH_LF))
put("strip", "only_pictures", strip_seed("multipart/form-data; boundary=pics", ONLY_PICTURES))
put("strip", "no_boundary", strip_seed("multipart/mixed", PUSH_PICTURE))
put("strip", "wrong_boundary", strip_seed("multipart/form-data; boundary=other", PUSH_PICTURE))
put("strip", "plain_json", strip_seed("application/json", EVENT_JSON))

# ---- push: a selector byte (sender, byte budget, body limit, read size), then the bytes
# of one connection. Sender 0 is 127.0.0.1 (device 7), 1 is 10.0.0.8 (device 8).
def request(path, body=b"", ct=None, extra=(), method=b"POST", version=b"HTTP/1.1", host=b"10.0.0.2:18090",
            chunked=False):
    head = method + b" " + path + b" " + version + b"\r\nHost: " + host + b"\r\n"
    if ct:
        head += b"Content-Type: " + ct + b"\r\n"
    for e in extra:
        head += e + b"\r\n"
    if chunked:
        head += b"Transfer-Encoding: chunked\r\n\r\n"
        out = head
        for i in range(0, len(body), 1000):
            piece = body[i:i + 1000]
            out += b"%x\r\n" % len(piece) + piece + b"\r\n"
        return out + b"0\r\n\r\n"
    return head + b"Content-Length: %d\r\n\r\n" % len(body) + body


MP = b"multipart/form-data; boundary=MIME_boundary"
put("push", "json_event", b"\x01" + request(b"/edge/isapi/event", EVENT_JSON, b"application/json"))
put("push", "picture", b"\x01" + request(b"/edge/isapi/event", PUSH_PICTURE, MP))
put("push", "picture_over_budget", b"\x09" + request(b"/edge/isapi/event/8", PUSH_PICTURE, MP))
put("push", "xml_pictures_chunked", b"\x29" + request(
    b"/edge/isapi/event", PUSH_XML_PICTURE,
    b"multipart/form-data; boundary=---------------------------7e13971310878", chunked=True))
put("push", "keep_alive_three", b"\x41" + request(b"/edge/isapi/event", HEARTBEAT_JSON, b"application/json")
    + request(b"/edge/isapi/event/008", EVENT_XML, b"application/xml")
    + request(b"/edge/isapi/event", HEARTBEAT_XML, b"text/xml", extra=(b"Connection: close",)))
put("push", "expect_continue", b"\x61" + request(b"/edge/isapi/event", EVENT_JSON, b"application/json",
                                                 extra=(b"Expect: 100-continue",)))
put("push", "unknown_path_then_event", b"\x01" + request(b"/edge/isapi/events", b"x" * 40)
    + request(b"/edge/isapi/event", EVENT_JSON, b"application/json"))
put("push", "refused_sender", b"\x04" + request(b"/edge/isapi/event", EVENT_JSON, b"application/json")
    + request(b"/edge/isapi/event/8", EVENT_JSON, b"application/json"))
put("push", "ambiguous_sender", b"\x02" + request(b"/edge/isapi/event", EVENT_JSON, b"application/json"))
put("push", "ipv6_device", b"\x03" + request(b"/edge/isapi/event/11", EVENT_JSON, b"application/json"))
put("push", "mapped_ipv4", b"\x05" + request(b"/edge/isapi/event", EVENT_JSON, b"application/json"))
put("push", "bad_ids", b"\x01" + request(b"/edge/isapi/event/0") + request(b"/edge/isapi/event/-1")
    + request(b"/edge/isapi/event/8/x") + request(b"/edge/isapi/event/"))
put("push", "absolute_target", b"\x01" + request(b"http://10.0.0.2:18090/edge/isapi/event%2f8", EVENT_JSON,
                                                 b"application/json"))
put("push", "http10", b"\x01" + request(b"/edge/isapi/event", EVENT_JSON, b"application/json",
                                        version=b"HTTP/1.0"))
put("push", "body_over_limit", b"\x11" + request(b"/edge/isapi/event", EVENT_JSON, b"application/json")
    + request(b"/edge/isapi/event", b"{}", b"application/json"))
put("push", "get_no_body", b"\x01" + b"GET /edge/isapi/event HTTP/1.1\r\nHost: a\r\n\r\n"
    + b"GET /edge/isapi/event/8 HTTP/1.1\r\nHost: a\r\n\r\n")
put("push", "bad_request", b"\x01" + b"POST /edge/isapi/event HTTP/1.1\r\nHost a\r\n\r\n")
put("push", "header_too_large", b"\x01" + b"POST /edge/isapi/event HTTP/1.1\r\nX-Pad: "
    + b"a" * 66000 + b"\r\n\r\n")
put("push", "cut_body", b"\x01" + request(b"/edge/isapi/event", EVENT_JSON, b"application/json")[:-20])
put("push", "bare_lf", b"\x01" + b"POST /edge/isapi/event HTTP/1.1\nHost: a\nContent-Length: 2\n\n{}")

# ---- response: a selector byte (gzip asked, body limit, read size), then what the device
# sends.
DEVICE_INFO = (b'<?xml version="1.0" encoding="UTF-8"?>\n<DeviceInfo version="2.0" '
               b'xmlns="http://www.isapi.org/ver20/XMLSchema">\n<deviceName>Door 1</deviceName>\n'
               b'<deviceID>88</deviceID>\n<model>AC-K1T</model>\n<serialNumber>AC0120201234</serialNumber>\n'
               b'<firmwareVersion>V3.2.30</firmwareVersion>\n</DeviceInfo>\n')


def response(status, reason, body, headers=(), chunked=False, length=True):
    head = b"HTTP/1.1 %d %s\r\n" % (status, reason)
    for h in headers:
        head += h + b"\r\n"
    if chunked:
        out = head + b"Transfer-Encoding: chunked\r\n\r\n"
        for i in range(0, len(body), 100):
            piece = body[i:i + 100]
            out += b"%x\r\n" % len(piece) + piece + b"\r\n"
        return out + b"0\r\n\r\n"
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


XML = (b"Content-Type: application/xml; charset=\"UTF-8\"", b"Connection: keep-alive")
put("response", "xml", b"\x00" + response(200, b"OK", DEVICE_INFO, XML))
put("response", "chunked", b"\x00" + response(200, b"OK", DEVICE_INFO, XML, chunked=True))
put("response", "gzip", b"\x01" + response(200, b"OK", gzip.compress(DEVICE_INFO),
                                          XML + (b"Content-Encoding: gzip",)))
put("response", "gzip_chunked", b"\x19" + response(200, b"OK", gzip.compress(DEVICE_INFO * 4),
                                                  XML + (b"Content-Encoding: GZIP",), chunked=True))
put("response", "gzip_two_members", b"\x01" + response(
    200, b"OK", gzip.compress(DEVICE_INFO) + gzip.compress(b"<more/>"), XML + (b"Content-Encoding: gzip",)))
put("response", "gzip_not_asked", b"\x00" + response(200, b"OK", gzip.compress(DEVICE_INFO),
                                                    XML + (b"Content-Encoding: gzip",)))
put("response", "gzip_cut", b"\x01" + response(200, b"OK", gzip.compress(DEVICE_INFO)[:-6],
                                              XML + (b"Content-Encoding: gzip",)))
put("response", "challenge_401", b"\x00" + response(401, b"Unauthorized", b"", (
    b'WWW-Authenticate: Digest qop="auth", realm="IP Camera(C1234)", nonce="4e6a4d314e6a5a6b", stale="FALSE"',
    b"Content-Type: text/html")))
put("response", "redirect_302", b"\x00" + response(302, b"Found", b"", (b"Location: /doc/index.html",)))
put("response", "continue_then_ok", b"\x00" + b"HTTP/1.1 100 Continue\r\n\r\n" + response(
    200, b"OK", b'{"statusCode":1,"statusString":"OK"}', (b"Content-Type: application/json",)))
put("response", "close_delimited", b"\x00" + response(200, b"OK", DEVICE_INFO, (b"Connection: close",),
                                                     length=False))
put("response", "over_limit", b"\x04" + response(200, b"OK", b"x" * 17, XML))
put("response", "over_limit_chunked", b"\x04" + response(200, b"OK", b"x" * 40, XML, chunked=True))
put("response", "hop_headers", b"\x00" + response(200, b"OK", b"ok", (
    b"Keep-Alive: timeout=5", b"Proxy-Authenticate: Basic", b"X-Request-Id: 7", b"x-lower: 1",
    b"Set-Cookie: a=1", b"Set-Cookie: b=2")))
put("response", "cut_header", b"\x00" + b"HTTP/1.1 200 OK\r\nContent-Type: appl")
put("response", "cut_body", b"\x00" + response(200, b"OK", DEVICE_INFO, XML)[:-10])
put("response", "not_http", b"\x00" + b"SSH-2.0-OpenSSH_8.4\r\n")
put("response", "http10", b"\x00" + b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello")
put("response", "extra_bytes", b"\x00" + response(200, b"OK", b"ok") + b"HTTP/1.1 200 OK\r\n")
# Regression inputs found by fuzzing.
# A status below 100 was handed on (status 0 even as a reply with no status and no error).
put("response", "regress_status_002", b"\x19" + b"HTTP/1.1 002 OK\r\nContent-Length: 2\r\n\r\nok")
put("response", "regress_status_000", b"\x00" + b"HTTP/1.1 000 OK\r\nContent-Length: 0\r\n\r\n")
# A Content-Type with bytes that are not UTF-8 (carried with U+FFFD through the frame).
put("push", "regress_content_type_latin1", b"\x01" + request(b"/edge/isapi/event", b"{}",
                                                            b"application/jso\x88\x88n"))
# A 204 declaring a length over the limit was refused as too large though it has no body.
put("response", "regress_204_with_length", b"\x02" + b"HTTP/1.1 204 No Content\r\nContent-Length: 209\r\n"
    b"Content-Encoding: gzip\r\n\r\n")
# A quoted-printable part whose decoded content holds the delimiter (and a forged picture
# part): written decoded, it split into parts of its own.
put("strip", "regress_qp_forged_delimiter", b"multipart/mixed; boundary=B\n--B\r\nContent-Type: text/plain\r\n"
    b"Content-Transfer-Encoding: quoted-printable\r\n\r\nhello=0D=0A--B=0D=0AContent-Type: image/jpeg"
    b"=0D=0A=0D=0Ax\r\n--B--\r\n")
# Bytes after a complete answer.
put("response", "regress_trailing_bytes", b"\x08" + response(200, b"OK", b"ok") + b"HTTP/1.1 200 OK\r\n")
print("seeds written", file=sys.stderr)
