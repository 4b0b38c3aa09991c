// Drives the local proxy with the OpenAI SDK as a tool would: OPENAI_BASE_URL and
// OPENAI_API_KEY come from the proxy's set-up block. Prints one JSON object with what the SDK
// saw, for the C++ test to check.
import OpenAI from 'openai';

const model = process.env.MODEL || 'devgateway/echo';
const client = new OpenAI({ maxRetries: 0, timeout: 20000 });
const out = {};

const whole = await client.chat.completions.create({
  model,
  messages: [{ role: 'user', content: 'whole answer' }],
});
out.whole = whole.choices[0].message.content;

const stream = await client.chat.completions.create({
  model,
  messages: [{ role: 'user', content: 'streamed answer' }],
  stream: true,
});
out.streamed = '';
out.chunks = 0;
for await (const chunk of stream) {
  out.chunks += 1;
  out.streamed += chunk.choices[0]?.delta?.content ?? '';
}

const response = await client.responses.create({ model, input: 'responses answer' });
out.responses = response.output_text;

out.models = [];
for await (const m of client.models.list()) {
  out.models.push(m.id);
}

const stranger = new OpenAI({ apiKey: 'not-the-token', maxRetries: 0, timeout: 20000 });
try {
  await stranger.chat.completions.create({ model, messages: [{ role: 'user', content: 'x' }] });
  out.refused = null;
} catch (err) {
  out.refused = { status: err.status, code: err.code, type: err.type, message: err.message };
}

console.log(JSON.stringify(out));
