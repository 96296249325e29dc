'use strict';
// orvane_proclist loaded into a real Node.js host: the host's own tree, built from real
// processes, as the module reports it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const modulePath = process.env.ORVANE_PROCLIST_MODULE;
if (!modulePath) {
    throw new Error('ORVANE_PROCLIST_MODULE must name the built orvane_proclist.node');
}
const proclist = require(path.resolve(modulePath));
const helper = path.join(__dirname, 'helper.js');
// Tests that start processes: under Wine on a busy machine a node.exe takes seconds to start.
const slow = { timeout: 240000 };
const exeName = path.basename(process.execPath);
const isWindows = process.platform === 'win32';

// The leaves run a copy of node under a name of their own (not ASCII, to carry UTF-8), so
// that a wrong name cannot pass for a right one. A hard link is cheaper, but Wine names a
// process after the first path its image was opened by, so Windows gets a real copy.
const leafDir = fs.mkdtempSync(path.join(os.tmpdir(), 'proclist-'));
const leafName = `proclist-leaf-\u00fc${path.extname(process.execPath)}`;
const leafExe = path.join(leafDir, leafName);
try {
    if (isWindows) {
        throw new Error('copy');
    }
    fs.linkSync(process.execPath, leafExe);
} catch {
    fs.copyFileSync(process.execPath, leafExe);
}
test.after(() => {
    try {
        fs.rmSync(leafDir, { recursive: true, force: true, maxRetries: 5 });
    } catch {
        // A leaf that is still ending keeps its image open on Windows; the folder is in temp.
    }
});

// Starts helper.js in ROLE and resolves with its first message and the process.
function startHelper(role, ...args) {
    return startHelperIn(process.execPath, role, ...args);
}

function startHelperIn(exe, role, ...args) {
    const child = spawn(exe, [helper, role, ...args], {
        stdio: ['ignore', 'ignore', 'ignore', 'ipc'],
    });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    const message = new Promise((resolve, reject) => {
        child.once('message', (m) => (m.error ? reject(new Error(m.error)) : resolve(m)));
        child.once('error', reject);
        child.once('exit', (code) => reject(new Error(`helper ${role} exited with ${code}`)));
    });
    return { child, exited, message };
}

async function stopHelper(h) {
    if (h.child.connected) {
        h.child.disconnect();
    }
    await h.exited;
}

function checkShape(records) {
    assert.ok(Array.isArray(records));
    for (const r of records) {
        assert.ok(Array.isArray(r), 'record is an array');
        assert.equal(r.length, 7);
        for (const i of [0, 1, 4, 5]) {
            assert.equal(typeof r[i], 'number');
            assert.ok(Number.isSafeInteger(r[i]) && r[i] >= 0, `index ${i} is ${r[i]}`);
        }
        assert.equal(typeof r[2], 'string');
        assert.notEqual(r[2], '');
        assert.equal(r[3], '');
        assert.ok(Array.isArray(r[6]));
        assert.equal(r[6].length, 0);
    }
    const pids = records.map((r) => r[0]);
    assert.equal(new Set(pids).size, pids.length, 'each process once');
}

// Windows gives a console program started without its parent's console a console host
// process of its own, a child of it; those belong to the system, not to the test.
function isConsoleHost(record, records) {
    return isWindows && record[2].toLowerCase() === 'conhost.exe' &&
        records.some((r) => r[0] === record[1]);
}

// pid -> [ppid, name] of the test's own processes, for comparing whole trees.
function treeOf(records) {
    return new Map(records.filter((r) => !isConsoleHost(r, records)).map((r) => [r[0], [r[1], r[2]]]));
}

test('one export; the first record is the host itself; every record has the documented shape', async () => {
    assert.deepEqual(Object.keys(proclist), ['orvane_proclist_scan_async']);
    assert.equal(typeof proclist.orvane_proclist_scan_async, 'function');
    assert.equal(proclist.orvane_proclist_scan_async.name, '');
    const pending = proclist.orvane_proclist_scan_async();
    assert.ok(pending instanceof Promise);
    const records = await pending;
    checkShape(records);
    const [pid, ppid, name, text, cpuMs, wsMib, list] = records[0];
    assert.equal(pid, process.pid);
    assert.equal(ppid, process.ppid);
    assert.equal(name, exeName);
    assert.equal(text, '');
    assert.deepEqual(list, []);
    // A Node.js host that has loaded and run this file has used processor time and memory.
    assert.ok(cpuMs > 0, `cpu_time_ms ${cpuMs}`);
    const rssMib = Math.floor(process.memoryUsage().rss / 1048576);
    assert.ok(wsMib >= 1 && wsMib <= 4 * rssMib + 64, `working_set_mib ${wsMib}, rss ${rssMib}`);
});

test('a host without children gives exactly its own record', slow, async () => {
    const h = startHelper('scan', path.resolve(modulePath));
    const { pid, records } = await h.message;
    await h.exited;
    checkShape(records);
    assert.deepEqual(treeOf(records), new Map([[pid, [process.pid, exeName]]]));
    assert.equal(records[0][0], pid);
});

test('a host executable of another name loads the module and finds itself', slow, async () => {
    // On Windows the module imports Node-API from "node.exe"; here no module of that name
    // is loaded, so the load hook must answer with the host executable.
    const h = startHelperIn(leafExe, 'scan', path.resolve(modulePath));
    const { pid, records } = await h.message;
    await h.exited;
    checkShape(records);
    assert.deepEqual(treeOf(records), new Map([[pid, [process.pid, leafName]]]));
});

test('children and grandchildren appear with their parents and names', slow, async (t) => {
    const helpers = [startHelper('parent', leafExe, '2'), startHelper('parent', leafExe, '3')];
    t.after(() => Promise.all(helpers.map(stopHelper)));
    const trees = await Promise.all(helpers.map((h) => h.message));

    const records = await proclist.orvane_proclist_scan_async();
    checkShape(records);
    assert.equal(records[0][0], process.pid);
    const byPid = treeOf(records);
    const index = new Map(records.map((r, i) => [r[0], i]));
    assert.equal(byPid.size, 1 + 2 + 5, JSON.stringify(records));
    for (const tree of trees) {
        assert.deepEqual(byPid.get(tree.pid), [process.pid, exeName]);
        for (const leaf of tree.leaves) {
            assert.deepEqual(byPid.get(leaf), [tree.pid, leafName]);
        }
    }
    // Breadth first: both children come before any grandchild.
    const lastChild = Math.max(...trees.map((tr) => index.get(tr.pid)));
    const firstLeaf = Math.min(...trees.flatMap((tr) => tr.leaves.map((l) => index.get(l))));
    assert.ok(lastChild < firstLeaf, `children up to ${lastChild}, leaves from ${firstLeaf}`);

    // Arguments and receiver make no difference.
    const other = { orvane_proclist_scan_async: proclist.orvane_proclist_scan_async };
    const withArgs = await Promise.all([
        proclist.orvane_proclist_scan_async(1, 2, 3),
        proclist.orvane_proclist_scan_async('x', { y: 1 }, () => 0, null, undefined),
        other.orvane_proclist_scan_async(7),
    ]);
    for (const r of withArgs) {
        checkShape(r);
        assert.deepEqual(treeOf(r), byPid);
    }
});

test('many scans in flight at once all resolve with the same tree', slow, async (t) => {
    const h = startHelper('parent', leafExe, '4');
    t.after(() => stopHelper(h));
    const tree = await h.message;

    const results = await Promise.all(
        Array.from({ length: 24 }, () => proclist.orvane_proclist_scan_async()));
    const expected = new Map([
        [process.pid, [process.ppid, exeName]],
        [tree.pid, [process.pid, exeName]],
        ...tree.leaves.map((l) => [l, [tree.pid, leafName]]),
    ]);
    for (const records of results) {
        checkShape(records);
        assert.equal(records[0][0], process.pid);
        assert.deepEqual(treeOf(records), expected);
    }
});

test('a grandchild whose parent has exited is not reported', slow, async (t) => {
    const h = startHelper('orphan-maker', leafExe);
    const { pid, leaf } = await h.message;
    t.after(() => {
        try {
            process.kill(leaf);
        } catch {
            // already gone
        }
    });
    await h.exited;
    process.kill(leaf, 0);  // the orphan is still running

    const records = await proclist.orvane_proclist_scan_async();
    checkShape(records);
    const pids = records.map((r) => r[0]);
    assert.ok(!pids.includes(leaf), `orphan ${leaf} reported: ${JSON.stringify(records)}`);
    assert.ok(!pids.includes(pid));
    assert.deepEqual([...treeOf(records).keys()], [process.pid]);
});
