// A reporter for `node --test` that people read: each test's outcome and time, indented by
// suite, its diagnostics and stderr-free failure text, and at the end a "failing tests:" list
// that scripts/test quotes.
import path from 'node:path';
import util from 'node:util';

const cwd = process.cwd();
const where = (data) => (data.file ? `${path.relative(cwd, data.file)}:${data.line}:${data.column}` : '');
const ms = (data) => `(${Math.round((data.details?.duration_ms ?? 0) * 1000) / 1000}ms)`;

function failure(data) {
  const error = data.details?.error;
  const cause = error?.cause ?? error;
  return util.inspect(cause, { depth: 3 }).split('\n').map((l) => `  ${l}`).join('\n');
}

export default async function* readable(source) {
  const failed = [];
  for await (const { type, data } of source) {
    const pad = '  '.repeat(data?.nesting ?? 0);
    const suite = data?.details?.type === 'suite';
    if (type === 'test:pass') {
      const mark = data.skip !== undefined ? '﹣ skipped' : data.todo !== undefined ? '# todo' : '✔';
      yield `${pad}${mark} ${data.name} ${ms(data)}\n`;
    } else if (type === 'test:fail') {
      yield `${pad}✖ ${data.name} ${ms(data)}\n`;
      if (!suite) {
        yield `${failure(data).replace(/^/gm, pad)}\n`;
        failed.push(`test at ${where(data)}\n✖ ${data.name} ${ms(data)}\n${failure(data)}\n`);
      }
    } else if (type === 'test:diagnostic') {
      yield `${pad}ℹ ${data.message}\n`;
    } else if (type === 'test:stdout' || type === 'test:stderr') {
      yield data.message;
    }
  }
  if (failed.length > 0) yield `\n✖ failing tests:\n\n${failed.join('\n')}`;
}
