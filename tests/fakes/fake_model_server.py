#!/usr/bin/env python3
"""A stand-in for the Anthropic Messages API on loopback, for tests that run a
real agent program without reaching a real model.

It listens on 127.0.0.1 at the given port (0: any free one) and prints the
port it got as the first line of standard output. Every request is appended
to the log (--log) as one JSON line: method, path, headers of interest and
the parsed body.

POST /v1/messages answers the last message whose role is "user" (the agent
puts its own reminders and earlier turns before it):
  - its content holds a tool_result: a closing text naming the tool's output;
  - its text holds ERR400: HTTP 400 with an invalid_request_error;
  - its text holds USE_TOOL [path]: a Bash tool_use ("description": "Write a
    file") whose command writes a marker file at path (default
    "tool-marker.txt" in the agent's working folder);
  - its text holds ASK_USER: an AskUserQuestion tool_use asking "Which
    colour?" (header "Colour", options Red "warm" and Blue "cool", one
    answer);
  - its text holds BG_TOOL: a Bash tool_use that runs "sleep 30" in the
    background;
  - its text holds SLOW: ten seconds of text deltas;
  - otherwise the text "Echo: " followed by the prompt's last text block.
A request with "stream": true gets server-sent events, as the real API sends
them; any other gets one plain JSON message.

POST /v1/chat/completions is the OpenAI-compatible chat API on the same port,
answering the last message:
  - a "tool" message: the text "Hello from the fake model. (saw tool result)";
  - a user message holding ERR400: HTTP 400;
  - USE_TOOL, when a "bash" tool is offered: one tool call of it that writes
    and prints fake_tool_output.txt ("description": "Write a file");
  - SLOW: about ten seconds of text;
  - otherwise the text "Hello from the fake model.".
With "stream" true it sends chunks and a last chunk with the usage, then
"[DONE]"; otherwise one chat.completion object. The scripted tool and the slow
reply only answer the agent's main loop (a request that offers the Bash
tool): side requests such as title suggestions get a short text.
"""

import argparse
import json
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SLOW_SECONDS = 10.0
SLOW_STEP = 0.1


class Reply:
    """One assistant message: a list of content blocks and a stop reason."""

    def __init__(self, blocks, stop_reason, delay=0.0):
        self.blocks = blocks
        self.stop_reason = stop_reason
        self.delay = delay  # seconds between text deltas


def text_of(content):
    """The text blocks of a message's content, joined by newlines."""
    if isinstance(content, str):
        return content
    parts = []
    for block in content or []:
        if isinstance(block, dict) and block.get("type") == "text":
            parts.append(block.get("text", ""))
    return "\n".join(parts)


def last_text_block(content):
    if isinstance(content, str):
        return content
    texts = [b.get("text", "") for b in content or [] if isinstance(b, dict) and b.get("type") == "text"]
    # The agent adds reminder blocks; the prompt is the last block without one.
    plain = [t for t in texts if not t.lstrip().startswith("<system-reminder>")]
    return (plain or texts or [""])[-1]


def tool_results(content):
    if isinstance(content, str):
        return []
    return [b for b in content or [] if isinstance(b, dict) and b.get("type") == "tool_result"]


def offers_bash(body):
    return any(isinstance(t, dict) and t.get("name") == "Bash" for t in body.get("tools") or [])


def choose_reply(body):
    """The scripted reply to a request body, or None for HTTP 400."""
    users = [m for m in body.get("messages") or [] if isinstance(m, dict) and m.get("role") == "user"]
    content = users[-1].get("content") if users else ""
    text = text_of(content)
    results = tool_results(content)
    if results:
        output = results[-1].get("content")
        output = text_of(output) if not isinstance(output, str) else output
        return Reply([{"type": "text", "text": "The tool finished: " + output.strip()}], "end_turn")
    if "ERR400" in text:
        return None
    main_loop = offers_bash(body)
    if main_loop and "USE_TOOL" in text:
        words = text[text.index("USE_TOOL") + len("USE_TOOL"):].split()
        marker = words[0] if words else "tool-marker.txt"
        command = "printf 'written by the tool\\n' > " + shell_quote(marker) + " && echo marker-written"
        return Reply(
            [{"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:24], "name": "Bash",
              "input": {"command": command, "description": "Write a file"}}],
            "tool_use")
    if main_loop and "ASK_USER" in text:
        question = {"question": "Which colour?", "header": "Colour", "multiSelect": False,
                    "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]}
        return Reply(
            [{"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:24], "name": "AskUserQuestion",
              "input": {"questions": [question]}}],
            "tool_use")
    if main_loop and "BG_TOOL" in text:
        return Reply(
            [{"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:24], "name": "Bash",
              "input": {"command": "sleep 30", "description": "Sleep", "run_in_background": True}}],
            "tool_use")
    if main_loop and "SLOW" in text:
        count = int(SLOW_SECONDS / SLOW_STEP)
        return Reply([{"type": "text", "text": "".join("slow %d. " % i for i in range(count))}], "end_turn",
                     delay=SLOW_STEP)
    if not main_loop:
        return Reply([{"type": "text", "text": "Fake title"}], "end_turn")
    return Reply([{"type": "text", "text": "Echo: " + last_text_block(content).strip()}], "end_turn")


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def split_text(text, pieces):
    """Text in `pieces` deltas of about the same size (at least one)."""
    if pieces <= 1 or len(text) <= 1:
        return [text]
    size = max(1, -(-len(text) // pieces))
    return [text[i:i + size] for i in range(0, len(text), size)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeModel/1"

    def log_message(self, fmt, *args):  # quiet: the JSON log is the record
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "anthropic_version": self.headers.get("anthropic-version"),
            "api_key": self.headers.get("x-api-key"),
            "body": body,
        }
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

    def read_body(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return {"unparsed": raw.decode("utf-8", "replace")}

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.send_header("request-id", "req_" + uuid.uuid4().hex[:24])
        self.end_headers()
        self.wfile.write(data)

    def do_HEAD(self):
        self.record(None)
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_GET(self):
        self.record(None)
        self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "not found"}})

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        path = self.path.split("?", 1)[0]
        if not isinstance(body, dict):
            body = {}
        if path == "/v1/chat/completions":
            self.chat_completion(body)
            return
        if path == "/v1/messages/count_tokens":
            self.send_json(200, {"input_tokens": approximate_tokens(body)})
            return
        if path != "/v1/messages":
            self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "not found"}})
            return
        reply = choose_reply(body)
        if reply is None:
            self.send_json(400, {"type": "error", "error": {
                "type": "invalid_request_error", "message": "The fake model was told to fail (ERR400)."}})
            return
        model = body.get("model") or "claude-fake"
        if body.get("stream"):
            self.stream(reply, model, body)
        else:
            self.send_json(200, {
                "id": "msg_" + uuid.uuid4().hex[:24], "type": "message", "role": "assistant", "model": model,
                "content": reply.blocks, "stop_reason": reply.stop_reason, "stop_sequence": None,
                "usage": {"input_tokens": approximate_tokens(body), "output_tokens": output_tokens(reply)},
            })

    def stream(self, reply, model, body):
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("transfer-encoding", "chunked")
        self.send_header("request-id", "req_" + uuid.uuid4().hex[:24])
        self.end_headers()
        try:
            self.event("message_start", {"type": "message_start", "message": {
                "id": "msg_" + uuid.uuid4().hex[:24], "type": "message", "role": "assistant", "model": model,
                "content": [], "stop_reason": None, "stop_sequence": None,
                "usage": {"input_tokens": approximate_tokens(body), "output_tokens": 1}}})
            for index, block in enumerate(reply.blocks):
                if block["type"] == "text":
                    self.event("content_block_start", {"type": "content_block_start", "index": index,
                                                       "content_block": {"type": "text", "text": ""}})
                    pieces = int(SLOW_SECONDS / SLOW_STEP) if reply.delay else 3
                    for piece in split_text(block["text"], pieces):
                        if reply.delay:
                            time.sleep(reply.delay)
                        self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                           "delta": {"type": "text_delta", "text": piece}})
                else:
                    self.event("content_block_start", {"type": "content_block_start", "index": index,
                                                       "content_block": {"type": "tool_use", "id": block["id"],
                                                                         "name": block["name"], "input": {}}})
                    self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                       "delta": {"type": "input_json_delta",
                                                                 "partial_json": json.dumps(block["input"])}})
                self.event("content_block_stop", {"type": "content_block_stop", "index": index})
            self.event("message_delta", {"type": "message_delta",
                                         "delta": {"stop_reason": reply.stop_reason, "stop_sequence": None},
                                         "usage": {"output_tokens": output_tokens(reply)}})
            self.event("message_stop", {"type": "message_stop"})
            self.chunk(b"")
        except (BrokenPipeError, ConnectionResetError):
            # The agent hung up, as it does when a turn is cancelled.
            self.close_connection = True

    def chat_completion(self, body):
        reply = choose_chat_reply(body)
        if reply is None:
            self.send_json(400, {"error": {"message": "The fake model was told to fail (ERR400).",
                                           "type": "invalid_request_error"}})
            return
        text, call, delay = reply
        model = body.get("model") or "m"
        ident = "chatcmpl-" + uuid.uuid4().hex[:20]
        usage = {"prompt_tokens": approximate_tokens(body), "completion_tokens": max(1, len(text) // 4),
                 "total_tokens": approximate_tokens(body) + max(1, len(text) // 4)}
        finish = "tool_calls" if call else "stop"
        if not body.get("stream"):
            message = {"role": "assistant", "content": text or None}
            if call:
                message["tool_calls"] = [{k: v for k, v in call.items() if k != "index"}]
            self.send_json(200, {"id": ident, "object": "chat.completion", "created": int(time.time()), "model": model,
                                 "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                                 "usage": usage})
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()

        def chunk(choices, extra=None):
            data = {"id": ident, "object": "chat.completion.chunk", "created": int(time.time()), "model": model,
                    "choices": choices}
            data.update(extra or {})
            self.chunk(("data: %s\n\n" % json.dumps(data)).encode())

        try:
            chunk([{"index": 0, "delta": {"role": "assistant", "content": ""}, "finish_reason": None}])
            if text:
                pieces = int(SLOW_SECONDS / SLOW_STEP) if delay else 3
                for piece in split_text(text, pieces):
                    if delay:
                        time.sleep(delay)
                    chunk([{"index": 0, "delta": {"content": piece}, "finish_reason": None}])
            if call:
                chunk([{"index": 0, "delta": {"tool_calls": [call]}, "finish_reason": None}])
            chunk([{"index": 0, "delta": {}, "finish_reason": finish}])
            chunk([], {"usage": usage})
            self.chunk(b"data: [DONE]\n\n")
            self.chunk(b"")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def event(self, name, data):
        self.chunk(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()


CHAT_TEXT = "Hello from the fake model."
CHAT_TOOL_COMMAND = "echo fake-tool-ran > fake_tool_output.txt; cat fake_tool_output.txt"


def chat_text(content):
    """The text of an OpenAI-style message content: a string or text parts."""
    if isinstance(content, str):
        return content
    return "\n".join(p.get("text", "") for p in content or [] if isinstance(p, dict) and p.get("type") == "text")


def choose_chat_reply(body):
    """(text, tool_call, delay) for a chat request, or None for HTTP 400."""
    messages = [m for m in body.get("messages") or [] if isinstance(m, dict)]
    last = messages[-1] if messages else {}
    if last.get("role") == "tool":
        return CHAT_TEXT + " (saw tool result)", None, 0.0
    users = [m for m in messages if m.get("role") == "user"]
    text = chat_text(users[-1].get("content")) if users else ""
    if "ERR400" in text:
        return None
    offers_chat_bash = any(isinstance(t, dict) and (t.get("function") or {}).get("name") == "bash"
                           for t in body.get("tools") or [])
    if offers_chat_bash and "USE_TOOL" in text:
        call = {"index": 0, "id": "call_" + uuid.uuid4().hex[:20], "type": "function",
                "function": {"name": "bash", "arguments": json.dumps(
                    {"command": CHAT_TOOL_COMMAND, "description": "Write a file"})}}
        return "", call, 0.0
    if "SLOW" in text:
        count = int(SLOW_SECONDS / SLOW_STEP)
        return "".join("slow %d. " % i for i in range(count)), None, SLOW_STEP
    return CHAT_TEXT, None, 0.0


def approximate_tokens(body):
    return max(1, len(json.dumps(body.get("messages") or [])) // 4)


def output_tokens(reply):
    return max(1, sum(len(json.dumps(b)) for b in reply.blocks) // 4)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", required=True, help="file that receives one JSON line per request")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.log_path = args.log
    server.log_lock = threading.Lock()
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
