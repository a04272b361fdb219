// A reporter for `node --test`: one JSON object with every test's file, name and outcome, for
// scripts/test's summary. Suites are not counted; a file that fails outside any test (an
// import, a hook) counts as one failed test named after the file. With DROPWAVE_TEST_SUMMARY
// naming a file, the object is written there as each test ends, so a runner that exits at once
// (--test-force-exit) loses none of it.
import fs from 'node:fs';
import path from 'node:path';

const cwd = process.cwd();
const where = (data) => (data.file ? path.relative(cwd, data.file) : '');

function reason(details) {
  const error = details?.error;
  if (!error) return '';
  const cause = error.cause ?? error;
  return String(cause?.message ?? cause).split('\n').slice(0, 3).join(' ').slice(0, 400);
}

export default async function* summary(source) {
  const out = { pass: 0, fail: 0, skip: 0, todo: 0, failed: [], skipped: [], slowest: [] };
  const files = new Map();
  // Only the runner that reports for all files writes it, never a file's own process.
  const target = process.env.NODE_TEST_CONTEXT ? null : process.env.DROPWAVE_TEST_SUMMARY;
  const write = () => {
    out.slowest = [...files].sort((x, y) => y[1] - x[1]).slice(0, 8).map(([file, ms]) => ({ file, s: Math.round(ms / 1000) }));
    if (target) fs.writeFileSync(target, `${JSON.stringify(out)}\n`);
  };
  write();
  const count = (type, data) => {
    const isSuite = data.details?.type === 'suite';
    const file = where(data);
    const ms = data.details?.duration_ms ?? 0;
    if (data.nesting === 0 && file) files.set(file, (files.get(file) ?? 0) + ms);
    if (data.nesting === 0 && file && data.name === data.file) {
      // The file's own entry: a failure not seen in any of its tests.
      if (type === 'test:fail' && !out.failed.some((f) => f.file === file)) {
        out.fail += 1;
        out.failed.push({ file, name: '(the file itself)', reason: reason(data.details) });
      }
      return;
    }
    if (isSuite) {
      // A suite that failed in a hook has failed tests of its own below it, or none at all.
      if (type === 'test:fail' && data.details?.error?.failureType === 'hookFailed') {
        out.fail += 1;
        out.failed.push({ file, name: data.name, reason: reason(data.details) });
      }
      return;
    }
    if (data.skip !== undefined && data.skip !== false) {
      out.skip += 1;
      out.skipped.push({ file, name: data.name, reason: typeof data.skip === 'string' ? data.skip : '' });
    } else if (data.todo !== undefined && data.todo !== false) {
      out.todo += 1;
    } else if (type === 'test:pass') {
      out.pass += 1;
    } else {
      out.fail += 1;
      out.failed.push({ file, name: data.name, reason: reason(data.details) });
    }
  };
  for await (const { type, data } of source) {
    if (type !== 'test:pass' && type !== 'test:fail') continue;
    count(type, data);
    write();
  }
  write();
  yield `${JSON.stringify(out)}\n`;
}
