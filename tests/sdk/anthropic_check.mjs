// Drives the local proxy with the Anthropic SDK as a tool would: ANTHROPIC_BASE_URL and
// ANTHROPIC_AUTH_TOKEN come from the proxy's set-up block. Prints one JSON object with what
// the SDK saw, for the C++ test to check.
import Anthropic from '@anthropic-ai/sdk';

const model = process.env.MODEL || 'devgateway/echo';
const client = new Anthropic({ maxRetries: 0, timeout: 20000 });
const out = {};

const whole = await client.messages.create({
  model,
  max_tokens: 64,
  messages: [{ role: 'user', content: 'whole answer' }],
});
out.whole = whole.content.map((b) => b.text ?? '').join('');

const stream = client.messages.stream({
  model,
  max_tokens: 64,
  messages: [{ role: 'user', content: 'streamed answer' }],
});
out.deltas = 0;
stream.on('text', () => {
  out.deltas += 1;
});
const final = await stream.finalMessage();
out.streamed = final.content.map((b) => b.text ?? '').join('');
out.stop_reason = final.stop_reason;

const counted = await client.messages.countTokens({
  model,
  messages: [{ role: 'user', content: 'count these tokens' }],
});
out.input_tokens = counted.input_tokens;

const stranger = new Anthropic({ authToken: 'not-the-token', maxRetries: 0, timeout: 20000 });
try {
  await stranger.messages.create({
    model,
    max_tokens: 8,
    messages: [{ role: 'user', content: 'x' }],
  });
  out.refused = null;
} catch (err) {
  out.refused = { status: err.status, type: err.error?.error?.type, message: err.error?.error?.message };
}

console.log(JSON.stringify(out));
