// Lends browsers to the test files of a run, so that a browser is launched once per run rather
// than once per file: a launch of Firefox costs seconds of CPU, and 20 s and more on a loaded
// machine. Started by run.sh inside the run's network namespace, with NAVEGADOR set as for the
// tests.
//
// Prints the port of a loopback TCP server as one line on standard output. A test file connects,
// sends "claro" or "oscuro" and a newline (Firefox's dark scheme is a browser of its own), and is
// sent back the address of a browser server (see lanzarServidor) and a newline, or a line that
// starts with "error:". The browser is that file's alone until it closes the connection: the pages
// of one browser share things that tests check (Firefox gives focus to one page at a time,
// Chromium has one clipboard), so no two files use one at once, as when each launched its own.
// At most PUBLICADOR_BROWSER_SLOTS browsers of each kind, launched when first asked for; a file
// that asks when all are lent waits for one. Stays until SIGTERM or SIGINT, then closes them.
import net from 'node:net';

import { lanzarServidor } from './tests/apoyo.mjs';

const MAXIMO = Math.max(1, Number(process.env.PUBLICADOR_BROWSER_SLOTS ?? 2));
const tipos = {};
for (const tipo of ['claro', 'oscuro']) tipos[tipo] = { tipo, lanzados: 0, todos: [], libres: [], esperando: [] };

function entregar(t, servidor, conexion) {
    if (conexion.destroyed) {
        devolver(t, servidor);
        return;
    }
    conexion.once('close', () => devolver(t, servidor));
    conexion.write(`${servidor.wsEndpoint()}\n`);
}

/** Back from a file: to the next that waits for one, or kept until one asks. */
function devolver(t, servidor) {
    const siguiente = t.esperando.shift();
    if (siguiente) entregar(t, servidor, siguiente);
    else t.libres.push(servidor);
}

async function prestar(t, conexion) {
    if (t.libres.length > 0) {
        entregar(t, t.libres.pop(), conexion);
    } else if (t.lanzados < MAXIMO) {
        t.lanzados++;
        let servidor;
        try {
            servidor = await lanzarServidor({ oscuro: t.tipo === 'oscuro' });
        } catch (e) {
            t.lanzados--;
            conexion.end(`error: ${String(e.message).split('\n')[0]}\n`);
            return;
        }
        t.todos.push(servidor);
        entregar(t, servidor, conexion);
    } else {
        t.esperando.push(conexion);
    }
}

const prestamista = net.createServer((conexion) => {
    conexion.on('error', () => {});
    conexion.setEncoding('utf8');
    let pedido = '';
    const leer = (trozo) => {
        pedido += trozo;
        const fin = pedido.indexOf('\n');
        if (fin < 0) return;
        conexion.off('data', leer);
        const t = tipos[pedido.slice(0, fin)];
        if (t) prestar(t, conexion);
        else conexion.end('error: ask for "claro" or "oscuro"\n');
    };
    conexion.on('data', leer);
});
await new Promise((listo) => prestamista.listen(0, '127.0.0.1', listo));

const cerrar = async () => {
    // Closed in time or not, the browsers go with this process (Playwright kills them on exit).
    setTimeout(() => process.exit(0), 10000).unref();
    prestamista.close();
    await Promise.allSettled(Object.values(tipos).flatMap((t) => t.todos.map((s) => s.close())));
    process.exit(0);
};
process.on('SIGTERM', cerrar);
process.on('SIGINT', cerrar);
process.stdout.write(`${prestamista.address().port}\n`);
