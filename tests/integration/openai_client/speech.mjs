// An unmodified OpenAI client against kavro-server: every format, a streamed answer, an error, the model list.
import assert from "node:assert/strict";
import OpenAI from "openai";

const client = new OpenAI({ baseURL: `${process.env.KAVRO_URL}/v1`, apiKey: "unused", maxRetries: 0 });
const starts = {
  mp3: (b) => b[0] === 0xff && (b[1] & 0xe0) === 0xe0,
  opus: (b) => b.subarray(0, 4).toString() === "OggS" && b.includes("OpusHead"),
  flac: (b) => b.subarray(0, 4).toString() === "fLaC",
  wav: (b) => b.subarray(0, 4).toString() === "RIFF" && b.subarray(8, 12).toString() === "WAVE",
  pcm: (b) => b.length % 2 === 0,
};

for (const [format, looksRight] of Object.entries(starts)) {
  const answer = await client.audio.speech.create({
    model: "tts-1",
    voice: process.env.KAVRO_VOICE,
    input: "Flight CA981 to Frankfurt is now boarding at gate B12",
    response_format: format,
  });
  const bytes = Buffer.from(await answer.arrayBuffer());
  assert.ok(bytes.length > 1000, `${format}: only ${bytes.length} bytes`);
  assert.ok(looksRight(bytes), `${format}: the bytes are not ${format}`);
  console.log(`${format}: ${bytes.length} bytes, ${answer.headers.get("content-type")}`);
}

// Streamed ("stream" goes through as a member of the body): the body is read as it arrives.
// The client's fetch keeps the transfer coding to itself; a streamed answer has no length.
const streamed = await client.audio.speech.create({
  model: "tts-1",
  voice: process.env.KAVRO_VOICE,
  input: "Flight CA981 to Frankfurt is now boarding. Please go to gate B12. Thank you.",
  response_format: "mp3",
  stream: true,
});
assert.equal(streamed.headers.get("content-length"), null);
assert.equal(streamed.headers.get("x-kavro-cache"), "stream");
assert.equal(streamed.headers.get("x-kavro-sentences"), "3");
const pieces = [];
for await (const piece of streamed.body) pieces.push(Buffer.from(piece));
const whole = Buffer.concat(pieces);
assert.ok(whole.length > 1000 && starts.mp3(whole), `streamed mp3: ${whole.length} bytes`);
console.log(`streamed mp3: ${whole.length} bytes in ${pieces.length} pieces`);

await assert.rejects(
  client.audio.speech.create({ model: "tts-1", voice: "alloy", input: "hi", response_format: "aac" }),
  (e) => e.status === 400 && e.param === "response_format" && /aac/.test(e.message),
);
const models = await client.models.list();
assert.equal(models.data.length, 1);
console.log(`models: ${models.data.map((m) => m.id).join(", ")}`);
