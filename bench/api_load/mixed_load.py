# The mixed load of bench/api_load/mixed_load.sh against a running program:
#   mixed_load.py PORT TOKEN PID PHASES SECONDS-PER-PHASE [CLIENTS]
# Each client sends one request per connection (as the page does), chosen
# at random by weight: uploads 30 %, and 10 % each of edits, item lists,
# searches, item views, the due reviews, review actions and the weekly
# digest. Prints per phase the operations, the unexpected answers, the
# program's resident memory after 10 s idle, the load average, and the p50
# and p99 of the review action, the digest, the upload and the due list.
import json, random, socket, sys, threading, time
random.seed(51)
port=int(sys.argv[1]); token=sys.argv[2]; pid=int(sys.argv[3]); phases=int(sys.argv[4]); per_phase=float(sys.argv[5]); clients=int(sys.argv[6]) if len(sys.argv)>6 else 50
B="----QueloBenchBoundary7MA4YWxkTrZu0gW"; host="127.0.0.1:%d"%port
def send(method, path, body=b"", ctype="application/json"):
    head="%s %s HTTP/1.1\r\nHost: %s\r\nX-Quelo-Token: %s\r\nOrigin: http://%s\r\nReferer: http://%s/\r\nAccept: application/json\r\nConnection: close\r\n"%(method,path,host,token,host,host)
    if body or method in("POST","PUT"): head+="Content-Type: %s\r\nContent-Length: %d\r\n"%(ctype,len(body))
    s=socket.create_connection(("127.0.0.1",port)); s.sendall(head.encode()+b"\r\n"+body); d=b""
    while True:
        c=s.recv(1<<20)
        if not c: break
        d+=c
    s.close()
    st=int(d[9:12]) if len(d)>12 else 0
    return st, d[d.find(b"\r\n\r\n")+4:]
ids=[]; idl=threading.Lock(); lat={}; ll=threading.Lock(); errs=[0]
def upload(i):
    body=("--"+B+"\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nMeeting note %d. Talked about the garden project and the budget for next month; remind me to call Anna about the invoice.\r\n--"%i+B+"--\r\n").encode()
    st,b=send("POST","/api/upload",body,"multipart/form-data; boundary="+B)
    if st==202:
        with idl: ids.append(json.loads(b)["id"])
    return st
def rid():
    with idl: return random.choice(ids) if ids else "none"
ops=[("upload",lambda i: upload(i)),
     ("edit",lambda i: send("PUT","/api/items/"+rid(),json.dumps({"title":"Edited %d"%i,"content":"edited text about the garden"}).encode())[0]),
     ("list",lambda i: send("GET","/api/items?limit=20")[0]),
     ("search",lambda i: send("POST","/api/search",json.dumps({"query":"garden budget","limit":5}).encode())[0]),
     ("open",lambda i: send("GET","/api/items/"+rid())[0]),
     ("due",lambda i: send("GET","/api/reviews/due")[0]),
     ("review",lambda i: send("POST","/api/review/action",json.dumps({"itemId":rid(),"action":random.choice(["complete","snooze","rate"]),"rating":"good"}).encode())[0]),
     ("digest",lambda i: send("GET","/api/digest/weekly")[0])]
weights=[30,10,10,10,10,10,10,10]
def rss():
    for l in open("/proc/%d/status"%pid):
        if l.startswith("VmRSS"): return int(l.split()[1])//1024
counter=[0]
for ph in range(phases):
    stop=time.time()+per_phase
    def run():
        while time.time()<stop:
            counter[0]+=1; i=counter[0]
            name,f=random.choices(ops,weights)[0]
            t=time.time()
            try: st=f(i)
            except Exception as e: st=-1
            dt=time.time()-t
            with ll: lat.setdefault(name,[]).append(dt)
            if st not in (200,202): errs[0]+=1
    ts=[threading.Thread(target=run) for _ in range(clients)]
    [x.start() for x in ts]; [x.join() for x in ts]
    time.sleep(10)
    print("phase %d: ops %d errors %d idle RSS %d MB load %s"%(ph+1,counter[0],errs[0],rss(),open("/proc/loadavg").read().split()[0]))
    for k in ("review","digest","upload","due"):
        v=sorted(lat.get(k,[0]))
        print("   %s n=%d p50 %.3f s p99 %.3f s"%(k,len(v),v[len(v)//2],v[int(len(v)*0.99)]))
    lat.clear()
