'use strict';
// Times orvane_proclist_scan_async on a host with a tree of 200 descendants.
// Usage: node proclist/bench/scan200.js MODULE [RUNS]
//   Linux: 20 shells, each the parent of 9 sleeps (two levels, 200 processes).
//   Windows: 200 cmd.exe children waiting on their standard input.
// Writes its report to stdout, or to the file named by PROCLIST_BENCH_OUT (under Wine
// node.exe cannot write to a pipe).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const proclist = require(path.resolve(process.argv[2]));
const runs = Number(process.argv[3] || 50);
const isWindows = process.platform === 'win32';
const lines = [];
const say = (s) => lines.push(s);

function startTree() {
    if (isWindows) {
        return Array.from({ length: 200 }, () =>
            spawn('cmd.exe', [], { stdio: ['pipe', 'ignore', 'ignore'] }));
    }
    const script = 'for i in 1 2 3 4 5 6 7 8 9; do sleep 120 & done; wait';
    return Array.from({ length: 20 }, () =>
        spawn('/bin/sh', ['-c', script], { stdio: 'ignore', detached: true }));
}

function stopTree(children) {
    for (const c of children) {
        try {
            if (isWindows) {
                c.stdin.end();
            } else {
                process.kill(-c.pid, 'SIGTERM');  // the shell and its sleeps
            }
        } catch {
            // already gone
        }
    }
}

async function time(label, n) {
    const ms = [];
    let size = 0;
    for (let i = 0; i < n; ++i) {
        const t0 = process.hrtime.bigint();
        const records = await proclist.orvane_proclist_scan_async();
        ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
        size = records.length;
    }
    ms.sort((a, b) => a - b);
    const mean = ms.reduce((a, b) => a + b, 0) / ms.length;
    say(`${label}: ${size} records, ${n} scans: median ${ms[n >> 1].toFixed(2)} ms, ` +
        `mean ${mean.toFixed(2)} ms, min ${ms[0].toFixed(2)} ms, max ${ms[n - 1].toFixed(2)} ms`);
}

async function main() {
    say(`${process.platform} ${process.version}`);
    await time('no descendants', runs);
    const tree = startTree();
    try {
        // Wait (bounded) until the whole tree is up.
        let seen = 0;
        for (let i = 0; i < 600 && seen < 201; ++i) {
            seen = (await proclist.orvane_proclist_scan_async()).length;
            if (seen < 201) {
                await new Promise((r) => setTimeout(r, 100));
            }
        }
        if (seen < 201) {
            throw new Error(`the tree did not come up: ${seen} records`);
        }
        await time('200 descendants, one at a time', runs);
        const t0 = process.hrtime.bigint();
        const all = await Promise.all(
            Array.from({ length: 8 }, () => proclist.orvane_proclist_scan_async()));
        say(`200 descendants, 8 scans at once: ${(Number(process.hrtime.bigint() - t0) / 1e6).toFixed(2)} ms ` +
            `for all, records ${all.map((r) => r.length).join(',')}`);
    } finally {
        stopTree(tree);
    }
    const report = lines.join('\n') + '\n';
    if (process.env.PROCLIST_BENCH_OUT) {
        fs.writeFileSync(process.env.PROCLIST_BENCH_OUT, report);
    } else {
        process.stdout.write(report);
    }
}

main().catch((e) => {
    console.error(e);
    process.exitCode = 1;
});
