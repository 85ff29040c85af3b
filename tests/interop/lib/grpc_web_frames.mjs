// Reading gRPC-Web bodies by hand: what a client without a gRPC library does.

// A text body may be several base64 runs, each padded on its own.
export function decodeTextBody(text) {
  const runs = text.replace(/\s+/g, "").match(/[^=]+=*/g) ?? [];
  return Buffer.concat(runs.map((run) => Buffer.from(run, "base64")));
}

export function encodeMessageFrame(messageBytes) {
  const frame = Buffer.alloc(5 + messageBytes.length);
  frame.writeUInt32BE(messageBytes.length, 1);
  Buffer.from(messageBytes).copy(frame, 5);
  return frame;
}

// Splits a body into its frames; fails on a frame cut short.
export function splitFrames(body) {
  const frames = [];
  for (let at = 0; at < body.length; ) {
    if (body.length - at < 5) throw new Error(`body ends inside a frame prefix at byte ${at}`);
    const length = body.readUInt32BE(at + 1);
    if (body.length - at - 5 < length) throw new Error(`body ends inside a frame at byte ${at}`);
    frames.push({ flag: body[at], payload: body.subarray(at + 5, at + 5 + length) });
    at += 5 + length;
  }
  return frames;
}

// The trailer frame's payload is header lines "name: value" ended by CRLF.
export function parseTrailers(payload) {
  const trailers = new Map();
  for (const line of payload.toString("latin1").split("\r\n")) {
    if (!line) continue;
    const colon = line.indexOf(":");
    if (colon < 0) throw new Error(`trailer line without a colon: ${JSON.stringify(line)}`);
    trailers.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
  }
  return trailers;
}
