// The npm onvif client's cycle against a camera: connect (which asks for the
// time, the services, the profiles and video sources), then the stream URI.
// Prints the median wall time and CPU time of one cycle, in microseconds.
// usage: node npm_cycle.js HOST PORT USER PASSWORD CYCLES
'use strict';
const path = require('path');
const { Cam } = require(path.join(__dirname, '..', 'onvif-npm', 'node_modules', 'onvif'));

const [host, port, username, password, cyclesText] = process.argv.slice(2);
const cycles = Number(cyclesText);

function cycle() {
    return new Promise((resolve, reject) => {
        const cam = new Cam({ hostname: host, port: Number(port), username, password, autoconnect: false, timeout: 10000 });
        cam.connect((err) => {
            if (err) return reject(err);
            cam.getStreamUri({ protocol: 'RTSP' }, (err2, stream) => (err2 ? reject(err2) : resolve(stream.uri)));
        });
    });
}

function median(v) {
    v.sort((a, b) => a - b);
    const n = v.length;
    return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

(async () => {
    const wall = [], cpu = [];
    let uri = '';
    for (let i = -Math.floor(cycles / 10); i < cycles; ++i) {
        const start = process.hrtime.bigint();
        const cpuStart = process.cpuUsage();
        uri = await cycle();
        const used = process.cpuUsage(cpuStart);
        const end = process.hrtime.bigint();
        if (i >= 0) {
            wall.push(Number(end - start) / 1000);
            cpu.push(used.user + used.system);
        }
    }
    console.log(`cycles=${cycles} wall_us=${median(wall).toFixed(1)} cpu_us=${median(cpu).toFixed(1)} uri=${uri}`);
})().catch((err) => {
    console.error('cycle failed:', err && err.message ? err.message : err);
    process.exit(1);
});
