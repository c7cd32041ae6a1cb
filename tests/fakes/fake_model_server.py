#!/usr/bin/python3
"""A stand-in for the Anthropic Messages API and the OpenAI Responses API on
loopback, for tests that run a real agent program without reaching a real
model.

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

POST /v1/chat/completions stands in for an OpenAI-compatible API (Pi talks
to it). It answers the conversation's last message:
  - a "tool" message: the closing text, which names the tool's output and
    ends "(saw tool result)";
  - a user text holding ERR400: HTTP 400;
  - USE_TOOL, when the "bash" tool is offered: a tool call that writes the
    marker file "tool-marker.txt" in the agent's working folder and prints
    "fake-tool-ran";
  - SLOW: ten seconds of words;
  - a commit-subject request: "Add the fake change";
  - otherwise "Hello from the fake model." for a text holding "hello", else
    "Echo: " and the text.
Streamed replies are chunks of content deltas, then the finish reason, then
the usage (12 prompt + 5 completion = 17 tokens), then "[DONE]".

POST /v1/responses (always streamed) answers the same way from the last item
of "input" whose role is "user": ERR400 gives HTTP 400 ("fake invalid request
(ERR400)"), SLOW ten seconds of text, USE_TOOL [path] a function_call to the
first shell tool offered (exec_command, shell or shell_command) that writes
the marker file, and anything else "Echo: " and the text. When the input ends
with a function_call_output, the reply is a closing text naming its output.
A request that asks for a "json_schema" text format (a title request) is
answered with the plain text "Hello from the fake model.". The scripted tool and the slow
reply only answer the agent's main loop (a request that offers the Bash
tool): side requests such as title suggestions get a short text.

ORVO_FAKE_MODEL_USAGE, when set, is the JSON usage object every Messages API
reply reports (message_start carries it with one output token so far, and
message_delta its output_tokens), in place of the approximate counts; a
Responses API reply reports its input_tokens, its cache_read_input_tokens as
the cached tokens and its output_tokens.
"""

import argparse
import json
import os
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SLOW_SECONDS = 10.0
FIXED_USAGE = json.loads(os.environ.get("ORVO_FAKE_MODEL_USAGE") or "null")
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
        if path == "/v1/responses":
            self.respond_responses(body)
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
                "usage": FIXED_USAGE or {"input_tokens": approximate_tokens(body),
                                         "output_tokens": output_tokens(reply)},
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
                "usage": dict(FIXED_USAGE, output_tokens=1) if FIXED_USAGE
                else {"input_tokens": approximate_tokens(body), "output_tokens": 1}}})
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
                                         "usage": {"output_tokens": FIXED_USAGE["output_tokens"] if FIXED_USAGE
                                                   else output_tokens(reply)}})
            self.event("message_stop", {"type": "message_stop"})
            self.chunk(b"")
        except (BrokenPipeError, ConnectionResetError):
            # The agent hung up, as it does when a turn is cancelled.
            self.close_connection = True

    def respond_responses(self, body):
        reply = choose_responses_reply(body)
        if reply is None:
            self.send_json(400, {"error": {"type": "invalid_request_error", "code": "invalid_request",
                                           "param": None, "message": "fake invalid request (ERR400)"}})
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        response_id = "resp_" + uuid.uuid4().hex[:24]
        model = body.get("model") or "fake-model"
        sequence = [0]

        def emit(kind, data):
            data = dict(data, type=kind, sequence_number=sequence[0])
            sequence[0] += 1
            self.event(kind, data)

        base = {"id": response_id, "object": "response", "created_at": int(time.time()), "model": model}
        try:
            emit("response.created", {"response": dict(base, status="in_progress", output=[])})
            output = []
            for index, block in enumerate(reply.blocks):
                if block["type"] == "text":
                    item_id = "msg_" + uuid.uuid4().hex[:24]
                    item = {"id": item_id, "type": "message", "role": "assistant", "status": "in_progress",
                            "content": []}
                    emit("response.output_item.added", {"output_index": index, "item": item})
                    part = {"type": "output_text", "text": "", "annotations": []}
                    where = {"item_id": item_id, "output_index": index, "content_index": 0}
                    emit("response.content_part.added", dict(where, part=part))
                    text = block["text"]
                    words = [w + " " for w in text.split(" ")]
                    words[-1] = words[-1][:-1]
                    for word in words:
                        if reply.delay:
                            time.sleep(reply.delay)
                        emit("response.output_text.delta", dict(where, delta=word))
                    emit("response.output_text.done", dict(where, text=text))
                    done_part = {"type": "output_text", "text": text, "annotations": []}
                    emit("response.content_part.done", dict(where, part=done_part))
                    item = dict(item, status="completed", content=[done_part])
                else:
                    item = {"id": "fc_" + uuid.uuid4().hex[:24], "type": "function_call", "status": "completed",
                            "call_id": block["id"], "name": block["name"], "arguments": json.dumps(block["input"])}
                    emit("response.output_item.added", {"output_index": index, "item": item})
                emit("response.output_item.done", {"output_index": index, "item": item})
                output.append(item)
            tokens_in = max(1, len(json.dumps(body.get("input") or [])) // 4)
            tokens_out = output_tokens(reply)
            cached = 0
            if FIXED_USAGE:
                tokens_in = FIXED_USAGE.get("input_tokens", 0)
                tokens_out = FIXED_USAGE.get("output_tokens", 0)
                cached = FIXED_USAGE.get("cache_read_input_tokens", 0)
            usage = {"input_tokens": tokens_in, "input_tokens_details": {"cached_tokens": cached},
                     "output_tokens": tokens_out, "output_tokens_details": {"reasoning_tokens": 0},
                     "total_tokens": tokens_in + tokens_out}
            emit("response.completed", {"response": dict(base, status="completed", output=output, usage=usage)})
            self.chunk(b"")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def chat_completion(self, body):
        reply = chat_reply(body)
        if reply is None:
            self.send_json(400, {"error": {"type": "invalid_request_error", "code": "bad_request",
                                           "message": "The fake model was told to fail (ERR400)."}})
            return
        text, call, delay = reply
        model = body.get("model") or "fake-model"
        ident = "chatcmpl-" + uuid.uuid4().hex[:20]
        usage = {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}
        finish = "tool_calls" if call else "stop"
        if not body.get("stream"):
            message = {"role": "assistant", "content": text or None}
            if call:
                message["tool_calls"] = [{"id": call["id"], "type": "function",
                                          "function": {"name": call["name"], "arguments": call["arguments"]}}]
            self.send_json(200, {"id": ident, "object": "chat.completion", "created": int(time.time()),
                                 "model": model, "usage": usage,
                                 "choices": [{"index": 0, "message": message, "finish_reason": finish}]})
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()

        def chunk(delta=None, finish_reason=None, with_usage=False):
            data = {"id": ident, "object": "chat.completion.chunk", "created": int(time.time()), "model": model,
                    "choices": [] if with_usage else [{"index": 0, "delta": delta or {},
                                                       "finish_reason": finish_reason}]}
            if with_usage:
                data["usage"] = usage
            self.chunk(("data: %s\n\n" % json.dumps(data)).encode())

        try:
            chunk({"role": "assistant", "content": ""})
            if call:
                chunk({"tool_calls": [{"index": 0, "id": call["id"], "type": "function",
                                       "function": {"name": call["name"], "arguments": call["arguments"]}}]})
            else:
                pieces = int(SLOW_SECONDS / SLOW_STEP) if delay else 3
                for piece in split_text(text, pieces):
                    if delay:
                        time.sleep(delay)
                    chunk({"content": piece})
            chunk({}, finish)
            chunk(with_usage=True)
            self.chunk(b"data: [DONE]\n\n")
            self.chunk(b"")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def event(self, name, data):
        self.chunk(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()


SHELL_TOOLS = ("exec_command", "shell", "shell_command")


def responses_text(content):
    if isinstance(content, str):
        return content
    parts = [b.get("text", "") for b in content or []
             if isinstance(b, dict) and b.get("type") in ("input_text", "output_text", "text")]
    return "\n".join(parts)


def shell_tool_call(tools, marker):
    """A function_call block running the marker command through the first shell tool offered."""
    names = [t.get("name") for t in tools or [] if isinstance(t, dict)]
    name = next((n for n in names if n in SHELL_TOOLS), None)
    if name is None:
        return None
    command = "printf 'written by the tool\\n' > " + shell_quote(marker) + " && echo marker-written"
    if name == "exec_command":
        arguments = {"cmd": command}
    elif name == "shell":
        arguments = {"command": ["bash", "-lc", command]}
    else:
        arguments = {"command": command}
    return {"type": "function_call", "id": "call_" + uuid.uuid4().hex[:24], "name": name, "input": arguments}


def choose_responses_reply(body):
    """The scripted reply to a Responses request, or None for HTTP 400."""
    items = [i for i in body.get("input") or [] if isinstance(i, dict)]
    if items and items[-1].get("type") == "function_call_output":
        output = items[-1].get("output")
        if isinstance(output, dict):
            output = output.get("content") or json.dumps(output)
        if isinstance(output, list):
            output = responses_text(output)
        return Reply([{"type": "text", "text": "The tool finished: " + str(output).strip()}], "end_turn")
    text_format = (body.get("text") or {}).get("format") or {}
    if isinstance(text_format, dict) and text_format.get("type") == "json_schema":
        return Reply([{"type": "text", "text": "Hello from the fake model."}], "end_turn")
    users = [i for i in items if i.get("role") == "user"]
    text = responses_text(users[-1].get("content")) if users else ""
    if "ERR400" in text:
        return None
    if "USE_TOOL" in text:
        words = text[text.index("USE_TOOL") + len("USE_TOOL"):].split()
        call = shell_tool_call(body.get("tools"), words[0] if words else "tool-marker.txt")
        if call is not None:
            return Reply([call], "tool_use")
    if "SLOW" in text:
        count = int(SLOW_SECONDS / SLOW_STEP)
        return Reply([{"type": "text", "text": " ".join("slow%d." % i for i in range(count))}], "end_turn",
                     delay=SLOW_STEP)
    return Reply([{"type": "text", "text": "Echo: " + text.strip()}], "end_turn")


def chat_reply(body):
    """(content text, tool call or None, seconds between deltas), or None for HTTP 400."""
    messages = [m for m in body.get("messages") or [] if isinstance(m, dict)]
    last = messages[-1] if messages else {}
    if last.get("role") == "tool":
        output = text_of(last.get("content"))
        return ("The tool said: " + output.strip() + " (saw tool result)", None, 0.0)
    users = [m for m in messages if m.get("role") == "user"]
    text = text_of(users[-1].get("content")) if users else ""
    if "ERR400" in text:
        return None
    offers = any(isinstance(t, dict) and (t.get("function") or {}).get("name") == "bash"
                 for t in body.get("tools") or [])
    if offers and "USE_TOOL" in text:
        command = "printf 'fake-tool-ran\\n' > tool-marker.txt && echo fake-tool-ran"
        call = {"id": "call_" + uuid.uuid4().hex[:20], "name": "bash", "arguments": json.dumps({"command": command})}
        return ("", call, 0.0)
    if "SLOW" in text:
        count = int(SLOW_SECONDS / SLOW_STEP)
        return ("".join("slow %d. " % i for i in range(count)), None, SLOW_STEP)
    if "Git commit subject" in text:
        return ("Add the fake change", None, 0.0)
    if "hello" in text.lower():
        return ("Hello from the fake model.", None, 0.0)
    return ("Echo: " + text.strip(), None, 0.0)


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
