'use strict';
// Processes that proclist.test.js starts to build a tree under its host. Each talks to the
// test over the IPC channel only (under Wine node.exe cannot write its stdout to a pipe).
//   parent LEAF_EXE COUNT      starts COUNT leaves, reports their pids, ends them on disconnect
//   orphan-maker LEAF_EXE      starts one detached leaf, reports its pid and exits at once
//   scan MODULE                a host without children: scans and reports the result
const { spawn } = require('node:child_process');

// A leaf waits for its parent to end it, and gives up by itself after five minutes.
function startLeaf(leafExe, detached) {
    const leaf = spawn(leafExe, ['-e', 'setTimeout(() => {}, 300000)'], {
        stdio: 'ignore',
        detached,
    });
    const started = new Promise((resolve, reject) => {
        leaf.once('spawn', resolve);
        leaf.once('error', reject);
    });
    return { leaf, started };
}

function fail(err) {
    process.send({ error: String(err && err.stack ? err.stack : err) }, () => process.exit(1));
}

const [role, arg1, arg2] = process.argv.slice(2);
if (role === 'parent') {
    const leaves = Array.from({ length: Number(arg2) }, () => startLeaf(arg1, false));
    process.on('disconnect', () => leaves.forEach(({ leaf }) => leaf.kill()));
    Promise.all(leaves.map((l) => l.started))
        .then(() => process.send({ pid: process.pid, leaves: leaves.map(({ leaf }) => leaf.pid) }))
        .catch(fail);
} else if (role === 'orphan-maker') {
    const { leaf, started } = startLeaf(arg1, true);
    started
        .then(() => {
            leaf.unref();
            process.send({ pid: process.pid, leaf: leaf.pid }, () => process.disconnect());
        })
        .catch(fail);
} else if (role === 'scan') {
    require(arg1)
        .orvane_proclist_scan_async()
        .then((records) => process.send({ pid: process.pid, records }, () => process.disconnect()))
        .catch(fail);
} else {
    throw new Error(`unknown role ${role}`);
}
