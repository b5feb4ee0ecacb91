# Sourced by the demos. start_demo_service starts a document service on
# loopback over a sample drive under $demo_home/service, with a token of its
# own, and sets top (the sample drive's top folder on disk), base_url and
# session (the session the desktop application installs). The service's pid goes to $demo_home/service.pid. Expects service,
# demo_home and step to be set.
start_demo_service() {
  step "A document service on loopback, over a folder on disk"
  local token
  top="$demo_home/service/Kestro"
  mkdir -p "$top/Mis archivos/Informes" "$top/Biblioteca/Manuales" "$top/Proyectos" "$top/Clientes/Acme/Contratos"
  printf 'Hola desde Kestro.\n' > "$top/Mis archivos/Bienvenida.txt"
  printf 'Ventas del trimestre: 42\n' > "$top/Mis archivos/Informes/T1.txt"
  printf '%%PDF-1.4 demo\n' > "$top/Biblioteca/Manuales/Guía.pdf"
  token="Bearer demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  "$service" --root "$demo_home/service" --listen 127.0.0.1:0 --auth-header "authorization: $token" \
    > "$demo_home/service.out" 2> "$demo_home/service.err" &
  echo $! > "$demo_home/service.pid"
  for _ in $(seq 100); do grep -q '^listening ' "$demo_home/service.out" 2>/dev/null && break; sleep 0.1; done
  base_url=$(sed -n 's/^listening //p' "$demo_home/service.out")
  echo "service at $base_url"
  session=$(printf '{"baseUrl":"%s","userId":"ana","authHeaders":{"authorization":"%s"},"structureVersion":1}' \
    "$base_url" "$token")
}
