#!/usr/bin/env node
// The `lanternfall-hook` command of the npm package: starts the static binary of this machine's
// platform package, which npm installs as an optional dependency by its "os" and "cpu" fields,
// with the same arguments and standard streams, passes SIGINT and SIGTERM on, and ends as the
// binary ends. Setup writes the binary's own path into the agent CLIs' hooks, so a hook never
// starts node.
'use strict';

const childProcess = require('child_process');
const os = require('os');
const path = require('path');

const PACKAGES = new Map([
  ['linux x64', 'lanternfall-hook-linux-x64'],
  ['linux arm64', 'lanternfall-hook-linux-arm64'],
]);
const FORWARDED = ['SIGINT', 'SIGTERM'];

/** The platform package for node's `process.platform` and `process.arch`; null for none. */
function packageFor(platform, arch) {
  return PACKAGES.get(`${platform} ${arch}`) || null;
}

function fail(line) {
  process.stderr.write(`${line}\n`);
  process.exit(1);
}

// A signal death is passed on as one: the same signal, raised here once node's own handling of
// it is gone. Where node still holds on to it (SIGPIPE is ignored, SIGUSR1 would start its
// inspector), the status a shell gives such a death.
function endLike(code, signal) {
  if (signal === null) process.exit(code);
  for (const name of FORWARDED) process.removeAllListeners(name);
  if (signal !== 'SIGUSR1') process.kill(process.pid, signal);
  process.exit(128 + (os.constants.signals[signal] || 0));
}

/** Runs the relay with `args` as on `platform` and `arch` (node's names for them). */
function main(platform, arch, args) {
  const name = packageFor(platform, arch);
  if (name === null) {
    fail(`lanternfall-hook runs on Linux x64 and Linux arm64 only, not on ${platform} ${arch}`);
  }
  let binary;
  try {
    binary = path.join(path.dirname(require.resolve(`${name}/package.json`)), 'bin',
                       'lanternfall-hook');
  } catch {
    fail(`lanternfall-hook: ${name} is not installed; ` +
         'install lanternfall-hook again without --omit=optional');
  }
  const child = childProcess.spawn(binary, args, {stdio: 'inherit'});
  for (const name of FORWARDED) {
    process.on(name, () => child.kill(name));
  }
  child.on('error', (error) => fail(`lanternfall-hook: cannot start ${binary}: ${error.message}`));
  child.on('exit', endLike);
}

module.exports = {packageFor, main};

if (require.main === module) main(process.platform, process.arch, process.argv.slice(2));
