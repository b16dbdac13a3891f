// The OpenAI client's apiKey against a server that requires keys: a speak key gets audio, a
// wrong key the client's own authentication error.
import assert from "node:assert/strict";
import OpenAI from "openai";

const baseURL = `${process.env.KAVRO_URL}/v1`;
const speech = (apiKey) =>
  new OpenAI({ baseURL, apiKey, maxRetries: 0 }).audio.speech.create({
    model: "tts-1",
    voice: process.env.KAVRO_VOICE,
    input: "Final call for gate C7",
    response_format: "wav",
  });

const answer = await speech(process.env.KAVRO_KEY);
const bytes = Buffer.from(await answer.arrayBuffer());
assert.equal(bytes.subarray(0, 4).toString(), "RIFF");
console.log(`speak key: ${bytes.length} bytes`);

await assert.rejects(speech("kavro_not-a-key"), (e) => {
  assert.ok(e instanceof OpenAI.AuthenticationError, `${e.constructor.name}: ${e.message}`);
  assert.equal(e.status, 401);
  assert.equal(e.code, "unauthorized");
  assert.ok(!e.message.includes(process.env.KAVRO_KEY));
  return true;
});
console.log("wrong key: AuthenticationError");
